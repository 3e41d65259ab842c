/*
 * Reads and writes the window's preferences as text in a per-user INI store. Its parsers turn odd
 * or hand-edited text into a result or a fallback instead of failing. The protocol is stored as
 * "1", "0" or "2", so a boolean text also reads back as UDP or ICMP.
 */
#include "window/preferences.h"

#include "tracing/socket_network.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

std::unique_ptr<QSettings> OpenPreferences()
{
    // Named after the command the user ran (argv[0]): `hopscan` hands its own
    // name on when it starts the window program.
    const QString app = QFileInfo(QCoreApplication::applicationName()).completeBaseName();
    // Organisation and application are both that name, so the file's path under the user scope is
    // built from it.
    auto settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, app, app);
    // The group stays open on the returned object, so every key read or written through it lies
    // under Preferences.
    settings->beginGroup(QStringLiteral("Preferences"));
    return settings;
}

std::optional<double> ReadNumber(QSettings& settings, const QString& key, const QVariant& defaultValue)
{
    const QVariant value = settings.value(key, defaultValue);
    // The value is invalid only for a missing key with an invalid default, which is the default
    // argument.
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    // Every value is read as trimmed text, so " 12 " reads as 12 and "12px" as nothing.
    const double number = value.toString().trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return number;
}

std::optional<bool> ParseBoolean(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
    if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    bool ok = false;
    const double number = trimmed.toDouble(&ok);
    if (!ok) return std::nullopt;
    // Any number counts, so "0.0" is false and "-3" is true.
    return number != 0;
}

tracing::Protocol StoredProtocol(const QString& text)
{
    if (text == QLatin1String("2")) return tracing::Protocol::Tcp;
    // Text that gives no boolean, such as "tcp", falls back to UDP.
    return ParseBoolean(text).value_or(true) ? tracing::Protocol::Udp : tracing::Protocol::Icmp;
}

QString ProtocolText(tracing::Protocol protocol)
{
    switch (protocol) {
    case tracing::Protocol::Udp: return QStringLiteral("1");
    case tracing::Protocol::Icmp: return QStringLiteral("0");
    case tracing::Protocol::Tcp: return QStringLiteral("2");
    }
    // Reached only for a value outside the three enumerators, which is stored as UDP.
    return QStringLiteral("1");
}

int StoredTcpPort(const QString& text)
{
    bool number = false;
    const int port = text.trimmed().toInt(&number);
    // Non-numeric or out-of-range text, such as "0" or "70000", gives the default port.
    return number && port >= 1 && port <= 65535 ? port : tracing::kDefaultTcpPort;
}
