/*
 * Explains the entries of the servers list and tests whether their serial devices could be opened.
 * The list is walked once in file order, and a record of names and devices already taken passes
 * from entry to entry, so that a later duplicate is judged against the earlier one. For a serial
 * line, the warnings come from comparing the configured values with what serial_line_settings
 * makes of them, while the checks look at the system itself. The device is examined but not opened
 * here.
 */
#include "check/line_section.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "check/device_section.hpp"
#include "check/forwarded_functions.hpp"
#include "serial/serial_line.hpp"

namespace tarn_wick {

namespace {

// None shares the final return with a value outside the enum, so the letter is one of O, E and N
// whatever comes in.
char parity_letter(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return 'O';
        case Parity::Even:
            return 'E';
        case Parity::None:
            break;
    }
    return 'N';
}

// The first test that fails decides the answer: a missing path, then the wrong file type, then
// missing permission. stat follows symbolic links, so a link to a character device passes the type
// test. Permission comes last, as its hint about the group fits a real serial device but not a
// plain file.
CheckOutcome device_check(const std::string& device) {
    struct stat found {};
    if (::stat(device.c_str(), &found) != 0)
        return failed(fmt::format(
            "the serial device {} cannot be found ({}): the process would stop with \"Failed to "
            "open serial line {}\"",
            device, std::strerror(errno), device));
    if (!S_ISCHR(found.st_mode))
        return failed(fmt::format("{} is not a serial device (not a character device)", device));
    if (::access(device.c_str(), R_OK | W_OK) != 0)
        return failed(fmt::format(
            "this user may not read and write the serial device {} ({}); on Debian the user "
            "needs the group dialout",
            device, std::strerror(errno)));
    return passed(
        fmt::format("the serial device {} exists and this user may read and write it", device));
}

std::string entry_title(const std::string& kind, const std::string& name, std::size_t number) {
    return fmt::format("{} \"{}\" ([[servers]] entry {})", kind, name, number);
}

// Served entries by name and by device, to tell which entries a run skips or cannot open.
struct ServedLines {
    std::map<std::string, std::size_t> by_name;
    // Maps a device path to the number and name of the entry that holds it. Entries skipped for a
    // repeated name are not recorded here, since they do not open their device.
    std::map<std::string, std::pair<std::size_t, std::string>> by_device;
};

CheckSection rtu_section(const ModbusRTUServer& server, const ClientCfg& client, std::size_t number,
                         ServedLines& served, const std::vector<ModbusTCPDevice>& devices) {
    CheckSection section{entry_title("Serial line", server.server, number),
                         line_settings(server),
                         line_warnings(server),
                         {}};
    std::ranges::move(forwarded_functions_warnings(server, client, devices),
                      std::back_inserter(section.warnings));
    // A repeated name ends the section here, without routes or checks and without claiming its
    // device. With entries 1 and 3 both named "a", entry 3 gets a warning that points to entry 1,
    // and a missing device of entry 3 does not count as a problem.
    if (const auto first = served.by_name.find(server.server); first != served.by_name.end()) {
        section.warnings.push_back(fmt::format(
            "entry {} has the name \"{}\" already: only the first entry of a name is served; "
            "{} is never opened",
            first->second, server.server, server.port));
        return section;
    }
    served.by_name.emplace(server.server, number);
    std::ranges::move(route_settings(server, devices), std::back_inserter(section.settings));
    section.checks = line_checks(server);
    // A clash is a failed check, not a warning, and follows the line's own checks. The first
    // holder stays in the map, so a third entry on the same device is reported against the first
    // as well.
    if (const auto other = served.by_device.find(server.port); other != served.by_device.end()) {
        section.checks.push_back(failed(fmt::format(
            "{} is also the device of entry {} (\"{}\"), which holds it for exclusive use: this "
            "line cannot be opened and the process would stop",
            server.port, other->second.first, other->second.second)));
    } else {
        served.by_device.emplace(server.port, std::pair{number, server.server});
    }
    return section;
}

// The list of checks stays empty and the message is a warning, so such an entry does not turn the
// result into a failure.
CheckSection tcp_section(const ModbusTCPServer& server, std::size_t number) {
    return {entry_title("TCP server", server.server, number),
            {fmt::format("TCP port {}, unit id {}", server.port, server.unit_id)},
            {"a Modbus TCP server is not implemented: nothing is served for this entry, and the "
             "log shows \"TCP server not implemented yet!\" every 5 s"},
            {}};
}

}  // namespace

std::vector<std::string> line_settings(const ModbusRTUServer& server) {
    // The text shows the converted values, those the line would run with, rather than the
    // configured ones; eight data bits, even parity and one stop bit read 8E1.
    const SerialLineSettings line = serial_line_settings(server);
    std::vector<std::string> settings{
        fmt::format("device {}, {} baud, {}{}{}, unit id {}", line.device, line.baud_rate,
                    line.data_bits, parity_letter(line.parity), line.stop_bits, server.id)};
    if (const auto functions = forwarded_functions_setting(server)) settings.push_back(*functions);
    if (server.other_units == OtherUnits::silent) {
        const std::string writes = broadcast_writes(server);
        settings.push_back(writes.empty()
                               ? "silent for other unit addresses and broadcasts; no broadcast is "
                                 "performed upstream"
                               : fmt::format("silent for other unit addresses and broadcasts; a "
                                             "broadcast {} is still performed upstream",
                                             writes));
    }
    if (line.rs485)
        settings.push_back(fmt::format(
            "RS-485 mode: RTS {} while sending, {} ms before and {} ms after each transmission",
            line.rs485->rts_active_low ? "low" : "high", line.rs485->delay_before_send_ms,
            line.rs485->delay_after_send_ms));
    if (line.turnaround.echo)
        settings.push_back("hears its own transmissions: each answer is read back and dropped");
    if (line.turnaround.reply_delay.count() > 0)
        settings.push_back(fmt::format("each answer held back {} ms after the request's last byte",
                                       line.turnaround.reply_delay.count()));
    return settings;
}

std::vector<std::string> line_warnings(const ModbusRTUServer& server) {
    const SerialLineSettings line = serial_line_settings(server);
    std::vector<std::string> warnings;
    // The configured text is compared, since after the conversion an unknown word can no longer be
    // told from None. The match is exact: "even" draws the warning.
    if (server.parity != "Odd" && server.parity != "Even" && server.parity != "None")
        warnings.push_back(fmt::format(
            "parity = \"{}\" is none of \"Odd\", \"Even\", \"None\" (case counts): the line runs "
            "with no parity, though the \"Server up\" line shows \"{}\"",
            server.parity, server.parity));
    if (server.bytesize < 5 || server.bytesize > 8)
        warnings.push_back(
            fmt::format("bytesize = {} is not 5 to 8: the line runs with {} data bits",
                        server.bytesize, line.data_bits));
    if (server.stopbits != 1 && server.stopbits != 2)
        warnings.push_back(
            fmt::format("stopbits = {} is not 1 or 2: the line runs with {} stop bit",
                        server.stopbits, line.stop_bits));
    return warnings;
}

std::vector<CheckOutcome> line_checks(const ModbusRTUServer& server) {
    std::vector<CheckOutcome> checks;
    // An unusable speed does not end the checks: the device is still examined, so both problems
    // show up in one run.
    if (!baud_rate_has_setting(server.baudrate))
        checks.push_back(failed(fmt::format(
            "baudrate = {} has no setting on this system: the line {} cannot be opened and the "
            "process would stop",
            server.baudrate, server.port)));
    checks.push_back(device_check(server.port));
    return checks;
}

std::vector<CheckSection> server_sections(const std::vector<ServerCfg>& servers,
                                          const ClientCfg& client,
                                          const std::vector<ModbusTCPDevice>& devices) {
    if (servers.empty()) return {{"Serial lines", {"none: only the register logger runs"}, {}, {}}};
    std::vector<CheckSection> sections;
    // One record serves the whole loop and must see the entries in file order, since the first one
    // wins both the name and the device.
    ServedLines served;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::size_t number = i + 1;
        if (const auto* rtu = std::get_if<ModbusRTUServer>(&servers[i]))
            sections.push_back(rtu_section(*rtu, client, number, served, devices));
        else
            sections.push_back(tcp_section(std::get<ModbusTCPServer>(servers[i]), number));
    }
    return sections;
}

}  // namespace tarn_wick
