#pragma once
// File names.

#include <QString>

// True when something of that name exists: a file, a directory or a link.
bool FileExists(const QString& path);
