#pragma once
// How the hex editor measures text in a font. The hex editor computes every column, cell and line
// from these numbers, so tests swap in fixed metrics through the factory and see exact layouts.

#include <QFont>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HexFontMetrics {
public:
    virtual ~HexFontMetrics();

    // A new measuring object from the factory in force (by default the installed fonts through Qt).
    static std::unique_ptr<HexFontMetrics> Create();
    using Factory = std::function<std::unique_ptr<HexFontMetrics>()>;
    // Empty restores the installed fonts.
    static void SetFactory(Factory factory);

    // Chooses the font that the following measurements and Font() use; size in points.
    virtual void SetFont(const std::string& name, int32_t size) = 0;
    // The font to draw with, matching the measurements.
    virtual QFont Font() const = 0;
    // Width of a text drawn in one line, in pixels.
    virtual double TextWidth(const QString& text) = 0;
    // Height of a text laid out with the given wrap width, in whole pixels.
    virtual int32_t TextHeight(const QString& text, int32_t wrapWidth) = 0;
    virtual int32_t Ascent() = 0;

    // Font families in the order the system lists them.
    virtual std::vector<std::string> InstalledFonts() = 0;
    // True for an installed font that draws Latin text; fonts of other scripts, symbol fonts and
    // missing fonts are false.
    virtual bool IsRomanFont(const std::string& name) = 0;
};
