#include "hexedit/HexFontMetrics.h"

#include <QFontDatabase>
#include <QList>
#include <QStringList>
#include <QFontMetrics>
#include <QFontMetricsF>

#include <cmath>

namespace {

// Point sizes are read at the desktop's 96 dots per inch; the pixel size is fixed on the font so
// that measuring and drawing on any paint device agree.
int PixelSizeFor(int32_t points)
{
    return std::max(1, int(std::lround(points * 96.0 / 72.0)));
}

class QtFontMetrics : public HexFontMetrics {
public:
    void SetFont(const std::string& name, int32_t size) override
    {
        QFont font(QString::fromStdString(name));
        font.setPixelSize(PixelSizeFor(size));
        font.setStyleHint(QFont::TypeWriter);
        font.setKerning(false);
        if (font == font_)
            return;
        font_ = font;
        metrics_ = std::make_unique<QFontMetricsF>(font_);
        whole_ = std::make_unique<QFontMetrics>(font_);
    }

    QFont Font() const override { return font_; }

    // Characters the font cannot draw itself (control characters, missing glyphs that Qt would
    // draw as a box from another font) have no width of their own here.
    double TextWidth(const QString& text) override
    {
        ensure();
        QString drawable;
        drawable.reserve(text.size());
        for (QChar c : text)
            if (c.isPrint() && metrics_->inFont(c))
                drawable += c;
        return metrics_->horizontalAdvance(drawable);
    }

    int32_t TextHeight(const QString& text, int32_t wrapWidth) override
    {
        ensure();
        return whole_->boundingRect(QRect(0, 0, wrapWidth, 1 << 20), Qt::TextWordWrap, text).height();
    }

    int32_t Ascent() override
    {
        ensure();
        return whole_->ascent();
    }

    std::vector<std::string> InstalledFonts() override
    {
        std::vector<std::string> names;
        for (const QString& family : QFontDatabase::families())
            names.push_back(family.toStdString());
        return names;
    }

    bool IsRomanFont(const std::string& name) override
    {
        QString family = QString::fromStdString(name);
        if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive))
            return false;
        QList<QFontDatabase::WritingSystem> systems = QFontDatabase::writingSystems(family);
        return systems.contains(QFontDatabase::Latin) && !systems.contains(QFontDatabase::Symbol);
    }

private:
    void ensure()
    {
        if (!metrics_)
            SetFont("DejaVu Sans Mono", 12);
    }

    QFont font_;
    std::unique_ptr<QFontMetricsF> metrics_;
    std::unique_ptr<QFontMetrics> whole_;
};

HexFontMetrics::Factory& TheFactory()
{
    static HexFontMetrics::Factory factory;
    return factory;
}

} // namespace

HexFontMetrics::~HexFontMetrics() = default;

std::unique_ptr<HexFontMetrics> HexFontMetrics::Create()
{
    if (TheFactory())
        return TheFactory()();
    return std::make_unique<QtFontMetrics>();
}

void HexFontMetrics::SetFactory(Factory factory) { TheFactory() = std::move(factory); }
