#pragma once
// A kind of file the program opens or makes: a type name, its file-name extension and its Mac OS
// type and creator codes. Linux files carry no such codes; they stay as the record of the format.

#include <string>

class FileType {
public:
    FileType(std::string name, std::string extensions, std::string macType, std::string macCreator);

    const std::string& Name() const { return name_; }
    const std::string& Extensions() const { return extensions_; } // with the leading period
    const std::string& MacType() const { return macType_; }
    const std::string& MacCreator() const { return macCreator_; }
    // The filter of an open or save dialog: "disk image (*.dimg)", or every file without extension.
    std::string DialogFilter() const;

private:
    std::string name_;
    std::string extensions_;
    std::string macType_;
    std::string macCreator_;
};
