/*
 * Tells whether two names match, trying exact equality before Qt's case-insensitive comparison.
 */
#include "model/ContainerNames.h"

#include <QString>

bool ContainerNames::NamesEqual(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}
