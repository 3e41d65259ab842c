/*
 * Reports whether a path names anything on disk, links included.
 */
#include "results/modShort2Long.h"

#include <QFileInfo>

bool FileExists(const QString& path)
{
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}
