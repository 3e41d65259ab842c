#pragma once
// The window's preferences in the per-user settings store: placement in twips,
// the last target text and the chosen protocol, all kept as text.

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

class QSettings;

// The store: application name = the executable's base name, group "Preferences".
std::unique_ptr<QSettings> OpenPreferences();

// A stored number; nothing for a missing or non-numeric text.
std::optional<double> ReadNumber(QSettings& settings, const QString& key,
                                 const QVariant& defaultValue = {});
// "Protocol": "1"/"0", any number (non-zero is true) or "True"/"False";
// nothing for any other text.
std::optional<bool> ParseBoolean(const QString& text);
