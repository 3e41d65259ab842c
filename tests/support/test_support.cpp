/*
 * Records message boxes and answers name lookups from scripted tables. MessageBoxRecorder installs
 * a handler that stores each box's text and icon, and clears it again on destruction.
 * ScriptedNameService registers itself as the name service for its lifetime, answers both families
 * from the tables that add and add6 fill, and counts each lookup. Ipv4 and Ipv6 turn address text
 * into the keys those tables use, and RowTexts copies chosen columns of a list view.
 */
#include "platform/gui/list_view.h"
#include "platform/gui/gui_runtime.h"
#include "test_support.h"

#include <arpa/inet.h>

MessageBoxRecorder::MessageBoxRecorder()
{
    platform::SetMessageBoxHandler([this](const QString& text, platform::MessageIcon icon) {
        messages.push_back({text, icon});
    });
}

MessageBoxRecorder::~MessageBoxRecorder()
{
    // Clearing the handler keeps a later message box from reaching a destroyed recorder.
    platform::SetMessageBoxHandler({});
}

QStringList MessageBoxRecorder::texts() const
{
    QStringList list;
    for (const Message& m : messages) list << m.text;
    return list;
}

ScriptedNameService::ScriptedNameService()
{
    winsock::SetNameService(this);
}

ScriptedNameService::~ScriptedNameService()
{
    winsock::SetNameService(nullptr);
}

void ScriptedNameService::add(const std::string& name, const std::string& dotted)
{
    // Adding a name again appends another address. An address added twice keeps the last name for
    // reverse lookups.
    addresses[name].push_back(Ipv4(dotted.c_str()));
    names[Ipv4(dotted.c_str())] = name;
}

std::vector<uint32_t> ScriptedNameService::AddressesOf(const std::string& name)
{
    // Both families count into the same forwardLookups.
    ++forwardLookups;
    auto found = addresses.find(name);
    return found == addresses.end() ? std::vector<uint32_t>{} : found->second;
}

std::optional<std::string> ScriptedNameService::NameOf(uint32_t address)
{
    ++reverseLookups;
    auto found = names.find(address);
    if (found == names.end()) return std::nullopt;
    return found->second;
}

void ScriptedNameService::add6(const std::string& name, const std::string& ipv6Text)
{
    ipv6Addresses[name].push_back(Ipv6(ipv6Text.c_str()));
    ipv6Names[Ipv6(ipv6Text.c_str())] = name;
}

std::vector<std::array<uint8_t, 16>> ScriptedNameService::Ipv6AddressesOf(const std::string& name)
{
    ++forwardLookups;
    auto found = ipv6Addresses.find(name);
    return found == ipv6Addresses.end() ? std::vector<std::array<uint8_t, 16>>{} : found->second;
}

std::optional<std::string> ScriptedNameService::NameOfIpv6(const std::array<uint8_t, 16>& address)
{
    ++reverseLookups;
    auto found = ipv6Names.find(address);
    if (found == ipv6Names.end()) return std::nullopt;
    return found->second;
}

std::array<uint8_t, 16> Ipv6(const char* text)
{
    std::array<uint8_t, 16> bytes{};
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

uint32_t Ipv4(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    // s_addr is in network byte order, the same form that add stores and NameOf looks up.
    return a.s_addr;
}

std::vector<QStringList> RowTexts(const ListView& tree, std::initializer_list<int> columns)
{
    std::vector<QStringList> rows;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        QStringList cells;
        // Cells follow the order in which the columns are listed, so {3, 1} gives column 3 and
        // then column 1.
        for (int column : columns) cells << tree.topLevelItem(i)->text(column);
        rows.push_back(cells);
    }
    return rows;
}
