#pragma once
// The window's preferences in the per-user settings store: placement in twips,
// the last target text and the chosen protocol, all kept as text.

#include "tracing/probe_network.h"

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

// The stored "Protocol": exactly "2" is TCP; else a boolean, true (and any
// text that is no boolean) UDP, false ICMP.
tracing::Protocol StoredProtocol(const QString& text);
// The text "Protocol" keeps for a protocol: "1", "0" or "2".
QString ProtocolText(tracing::Protocol protocol);
// The stored "TcpPort" when it is a whole number from 1 to 65535; else 80.
int StoredTcpPort(const QString& text);
