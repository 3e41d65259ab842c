#pragma once
// Small fixtures shared by the test programs.

#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "platform/net/winsock.h"

#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <string>
#include <vector>

// Records message boxes instead of showing them, for as long as it lives.
class MessageBoxRecorder {
public:
    struct Message {
        QString text;
        platform::MessageIcon icon;
    };
    MessageBoxRecorder();
    ~MessageBoxRecorder();
    std::vector<Message> messages;
    QStringList texts() const;
};

// A name service answering from tables, counting the questions it gets.
class ScriptedNameService final : public winsock::NameService {
public:
    ScriptedNameService();
    ~ScriptedNameService() override;
    std::map<std::string, std::vector<uint32_t>> addresses;  // name -> addresses
    std::map<uint32_t, std::string> names;                   // address -> name
    std::map<std::string, std::vector<std::array<uint8_t, 16>>> ipv6Addresses;
    std::map<std::array<uint8_t, 16>, std::string> ipv6Names;
    int forwardLookups = 0;  // of either family
    int reverseLookups = 0;

    void add(const std::string& name, const std::string& dotted);  // both directions
    void add6(const std::string& name, const std::string& ipv6Text);  // both directions
    std::vector<uint32_t> AddressesOf(const std::string& name) override;
    std::optional<std::string> NameOf(uint32_t address) override;
    std::vector<std::array<uint8_t, 16>> Ipv6AddressesOf(const std::string& name) override;
    std::optional<std::string> NameOfIpv6(const std::array<uint8_t, 16>& address) override;
};

uint32_t Ipv4(const char* dotted);  // network byte order
std::array<uint8_t, 16> Ipv6(const char* text);

class ListView;
// The texts of the given columns of every row of the list, in list order.
std::vector<QStringList> RowTexts(const ListView& tree, std::initializer_list<int> columns);
