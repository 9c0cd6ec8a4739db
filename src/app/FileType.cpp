/*
 * Keeps four strings as given; the dialog filter joins two, so an empty extension yields "any
 * (*)".
 */
#include "app/FileType.h"

FileType::FileType(std::string name, std::string extensions, std::string macType, std::string macCreator)
    : name_(std::move(name)), extensions_(std::move(extensions)), macType_(std::move(macType)),
      macCreator_(std::move(macCreator))
{
}

std::string FileType::DialogFilter() const
{
    return name_ + " (*" + extensions_ + ")";
}
