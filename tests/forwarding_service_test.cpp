// The answer to every kind of request, against a real Modbus TCP device on loopback, with log
// records switched on and off.
#include "gateway/forwarding_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/logging.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/captured_records.hpp"
#include "support/config_cells.hpp"
#include "support/free_port.hpp"
#include "support/raw_tcp_server.hpp"
#include "upstream/upstream_failure.hpp"

namespace tarn_wick {
namespace {

using modbus::ExceptionCode;
using modbus::Outcome;
using modbus::Request;
using sim::TcpDevice;
using tarn_wick::testing::Bytes;
using tarn_wick::testing::CapturedRecord;
using tarn_wick::testing::CapturedRecords;
using tarn_wick::testing::mbap_reply;
using tarn_wick::testing::RawConnection;
using tarn_wick::testing::RawTcpServer;
using tarn_wick::testing::right_answer;
using tarn_wick::testing::unreachable_host;
using ::testing::HasSubstr;

// Differs from the 255 that a plain client's requests carry to the device and from the 7 in the
// client settings, so a unit number seen by the device tells where it came from. Being constexpr,
// own_unit + 1 can stand in braces where a std::uint8_t is wanted.
constexpr std::uint8_t own_unit = 17;

// Reads registers 10 to 12. The writes below use 20 and 30 to 32, so no write changes what a later
// read returns.
Request read_request(std::uint8_t unit) {
    return {unit, modbus::ReadHoldingRequest{10, 3}};
}
Request write_single_request(std::uint8_t unit) {
    return {unit, modbus::WriteSingleRequest{20, 0xABCD}};
}
Request write_multiple_request(std::uint8_t unit) {
    return {unit, modbus::WriteMultipleRequest{30, {1, 2, 3}}};
}
// One request per performed function. Tests count on the three entries: three connections, three
// records or three unit ids for one pass over the list.
std::vector<Request> supported_requests(std::uint8_t unit) {
    return {read_request(unit), write_single_request(unit), write_multiple_request(unit)};
}
// Functions the gateway does not perform, with data as a master would send them.
std::vector<Request> unsupported_requests(std::uint8_t unit) {
    std::vector<Request> requests;
    // Leaves out 0x03, 0x06 and 0x10, the performed functions. The same four data bytes go with
    // each code, since the refusal must depend on the code and not on the data.
    for (const std::uint8_t function : {0x01, 0x02, 0x04, 0x05, 0x0F, 0x11, 0x16, 0x17, 0x2B})
        requests.push_back({unit, modbus::OtherRequest{function, {0x00, 0x0A, 0x00, 0x01}}});
    return requests;
}

// Performed functions whose fields contradict each other, as the decoder hands them over.
std::vector<Request> invalid_requests(std::uint8_t unit) {
    return {{unit, modbus::InvalidRequest{0x03, ExceptionCode::IllegalDataValue}},
            {unit, modbus::InvalidRequest{0x10, ExceptionCode::IllegalDataValue}}};
}

ConfigSet tcp_upstream(std::string host) {
    // A unit id and port that must play no part: the host text alone is used.
    return {ModbusTCPClient{"tcp", std::move(host), 1, 7}, {}, {}};
}
ConfigSet rtu_upstream() {
    return {ModbusRTUClient{"rtu", "/dev/ttyUSB0", 9600, 1, 1, 8, "N"}, {}, {}};
}

// Hands out a reference to a cell that filled_cell provides, so a test can pass the result
// straight to a ForwardingService without holding a cell of its own.
const ConfigCell& cell_with(ConfigSet set) {
    return testing::filled_cell(std::move(set));
}

// Every test runs with records on and with records off: the outcomes must not differ.
class Forwarding : public ::testing::TestWithParam<LogLevel> {
  protected:
    // GoogleTest runs this after the fixture's members are built, so captured is already attached
    // to logs::main() when the level is set. TearDown runs before the members are destroyed.
    void SetUp() override { init_logging(GetParam()); }
    void TearDown() override { init_logging(LogLevel::Off); }

    // The records expected if logging is on: `count` Error records of target tarn_wick.
    std::vector<CapturedRecord> expected(std::size_t count, std::string_view message) const {
        // With logging off the count is ignored: expected(3, text) is three equal records under
        // Error and an empty list under Off. expected(0, "") is empty under both, so it asserts
        // that nothing at all was recorded.
        if (GetParam() == LogLevel::Off) return {};
        return std::vector<CapturedRecord>(
            count, CapturedRecord{spdlog::level::err, "tarn_wick", std::string(message)});
    }

    // GoogleTest builds a new fixture for each test and level, so the connection count, the unit
    // ids seen and the registers start afresh.
    TcpDevice device;
    CapturedRecords captured{logs::main()};
};

INSTANTIATE_TEST_SUITE_P(Logging, Forwarding, ::testing::Values(LogLevel::Error, LogLevel::Off),
                         [](const auto& info) {
                             // Becomes the last part of the test name, as in
                             // Logging/Forwarding.PerformsSupportedRequestsOnTheDevice/Off.
                             // GoogleTest needs a distinct name for each value, so a further level
                             // in Values needs a name of its own here.
                             return info.param == LogLevel::Off ? "Off" : "Error";
                         });

TEST_P(Forwarding, RefusesOtherUnitsUnsupportedFunctionsAndInvalidFieldsWithoutTheDevice) {
    const ConfigCell& config = cell_with(tcp_upstream(device.host()));
    const ForwardingService service(own_unit, config);
    // Collects 65 requests: 9 unsupported ones for the own unit, then 3 supported, 9 unsupported
    // and 2 invalid ones for each of the four other units.
    std::vector<Request> refused = unsupported_requests(own_unit);
    // Units 0, 16, 18 and 255: both ends of the range and both neighbours of 17. A service built
    // from a bare unit number answers the broadcast unit 0 like any other foreign unit.
    for (const std::uint8_t unit : {0, own_unit - 1, own_unit + 1, 255}) {
        for (auto& request : supported_requests(unit)) refused.push_back(request);
        for (auto& request : unsupported_requests(unit)) refused.push_back(request);
        for (auto& request : invalid_requests(unit)) refused.push_back(request);
    }
    for (const auto& request : refused)
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalFunction})
            << "unit " << int(request.unit) << ", function " << int(function_code(request.body));
    // Invalid fields are answered as such only once the unit check has passed.
    for (const auto& request : invalid_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalDataValue})
            << "function " << int(function_code(request.body));
    // The answers alone would not show that the device was left out, as it might have been asked
    // and its reply dropped. The connection count rules that out.
    EXPECT_EQ(device.connections_accepted(), 0u);
    EXPECT_EQ(captured.records(), expected(0, ""));
}

TEST_P(Forwarding, RtuUpstreamGives0x04WithARecordPerSupportedRequestForItsUnit) {
    const ConfigCell& config = cell_with(rtu_upstream());
    const ForwardingService service(own_unit, config);
    // The unit, the function and the fields are checked before the upstream settings are looked at.
    for (auto& request : supported_requests(own_unit + 1))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalFunction});
    for (auto& request : unsupported_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalFunction});
    for (auto& request : invalid_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalDataValue});
    // Has to come before the supported requests below: it shows that the refusals left no record,
    // so the three records found later belong to those three requests.
    EXPECT_EQ(captured.records(), expected(0, ""));

    for (auto& request : supported_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::ServerDeviceFailure});
    EXPECT_EQ(captured.records(), expected(3, "Modbus-RTU client, not implemented yet!"));
}

TEST_P(Forwarding, PerformsSupportedRequestsOnTheDevice) {
    const ConfigCell& config = cell_with(tcp_upstream(device.host()));
    const ForwardingService service(own_unit, config);
    // Registers 10 and 11 get values while 12 is left alone, so the read of three must give
    // 0x1111, 0xBEEF and 0. A read that starts one register off would show.
    device.set_register(10, 0x1111);
    device.set_register(11, 0xBEEF);

    EXPECT_EQ(service.call(read_request(own_unit)),
              (Outcome{modbus::ReadHoldingResponse{{0x1111, 0xBEEF, 0}}}));
    EXPECT_EQ(service.call(write_single_request(own_unit)),
              (Outcome{modbus::WriteSingleResponse{20, 0xABCD}}));
    EXPECT_EQ(device.get_register(20), 0xABCD);
    EXPECT_EQ(service.call(write_multiple_request(own_unit)),
              (Outcome{modbus::WriteMultipleResponse{30, 3}}));
    EXPECT_EQ(
        (std::vector{device.get_register(30), device.get_register(31), device.get_register(32)}),
        (std::vector<std::uint16_t>{1, 2, 3}));

    // Three requests, three connections: with these settings a connection is not kept for the next
    // request.
    EXPECT_EQ(device.connections_accepted(), 3u);
    // The device sees 255, neither the requests' unit 17 nor the 7 in the client settings.
    EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{255, 255, 255}));
    EXPECT_EQ(captured.records(), expected(0, ""));
}

TEST_P(Forwarding, UpstreamFailuresGive0x02AndOnlyAFailedSingleWriteARecord) {
    // The device answers, but with exception 0x04. As gateway_exceptions is off by default, the
    // master must get 0x02 here too, just as when no device can be reached.
    device.answer_with_exception(0x04);
    tarn_wick::testing::RawTcpServer closes_unanswered(
        [](tarn_wick::testing::RawConnection& connection) { connection.read_frame(); });
    const auto unreachable_port = unreachable_host();
    const std::string& unreachable = unreachable_port.host();
    // Four ways to fail: an exception answer, a refused connection, a connection closed after the
    // request, and a host text without a port.
    const std::string failing_hosts[] = {device.host(), unreachable, closes_unanswered.host(),
                                         "127.0.0.1"};

    ::testing::internal::CaptureStderr();
    for (const auto& host : failing_hosts) {
        const ConfigCell& config = cell_with(tcp_upstream(host));
        const ForwardingService service(own_unit, config);
        for (auto& request : supported_requests(own_unit))
            EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalDataAddress})
                << host << ", function " << int(function_code(request.body));
    }
    // Ends the capture begun before the loop. GoogleTest allows one stderr capture at a time, so
    // each CaptureStderr needs this call before another test can start its own.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    // Twelve calls fail, three for each of the four hosts, yet just four records are expected. A
    // record for each failed call would give twelve.
    EXPECT_EQ(captured.records(), expected(std::size(failing_hosts), upstream_failure_text));
    // The cause is told once, on the worker's own diagnostic line.
    EXPECT_THAT(diagnostics,
                HasSubstr("connecting on " + unreachable + " failed: Connection refused"));
}

// The field settings of the client table, on top of a plain TCP client at `host`.
struct FieldSettings {
    // Tests fill this struct by position, as in {1000, true} or {{}, false, RequestUnit{}}, so the
    // order of the fields must stay. An empty value sets no limit of its own and leaves
    // libmodbus's default in force.
    std::optional<std::uint32_t> response_timeout_ms;
    // Off means that any upstream failure is answered with IllegalDataAddress; on lets the cause
    // through as a gateway code or as the device's own exception.
    bool gateway_exceptions = false;
    // The std::uint8_t is spelled out because the field holds either a number or RequestUnit; 255
    // is also what a client without this setting sends.
    UpstreamUnit upstream_unit = std::uint8_t{255};
};

const ConfigCell& cell_with(std::string host, const FieldSettings& settings) {
    ModbusTCPClient client{"tcp", std::move(host), 1, 7};
    client.response_timeout_ms = settings.response_timeout_ms;
    client.gateway_exceptions = settings.gateway_exceptions;
    client.upstream_unit = settings.upstream_unit;
    return cell_with(ConfigSet{client, {}, {}});
}

// The exception answer to each supported request, or nullopt when one of them got another
// outcome (shown as a test failure).
std::optional<ExceptionCode> answers_to_all(const ForwardingService& service) {
    std::optional<Outcome> first;
    for (auto& request : supported_requests(own_unit)) {
        const Outcome outcome = service.call(request);
        // Each outcome is compared with the one before it. All must be equal, so it does not
        // matter that first is overwritten on every round.
        if (first && outcome != *first) {
            ADD_FAILURE() << "the three functions were answered differently";
            return std::nullopt;
        }
        first = outcome;
    }
    // supported_requests never returns an empty list, so first holds a value here. A normal
    // response instead of an exception gives a null pointer and a reported failure.
    const auto* code = std::get_if<ExceptionCode>(&*first);
    if (code == nullptr) ADD_FAILURE() << "not an exception answer";
    return code ? std::optional(*code) : std::nullopt;
}

// A device that answers every request with exception `code`, which libmodbus's server may not
// send itself.
RawTcpServer answering_exception(std::uint8_t code) {
    // The code is captured by copy because the handler runs after this function has returned. It
    // answers frame after frame until an empty one ends the loop. Byte 7 follows the seven-byte
    // MBAP header and is the function code; setting its top bit marks an exception, so 0x03 goes
    // back as 0x83.
    return RawTcpServer([code](RawConnection& connection) {
        for (Bytes request; !(request = connection.read_frame()).empty();)
            connection.send(
                mbap_reply(request, {static_cast<std::uint8_t>(request.at(7) | 0x80), code}));
    });
}

// Each failing device, and the answer to every supported request with and without
// gateway_exceptions.
TEST(ForwardingFailures, AreAnswered0x02ByDefaultAndWithTheGatewayCodesWhenAskedFor) {
    ::testing::internal::CaptureStderr();
    const auto refused = unreachable_host();
    const tarn_wick::testing::FullListener never_accepts;
    RawTcpServer closes_unanswered([](RawConnection& connection) { connection.read_frame(); });
    // The right answer in every other respect.
    RawTcpServer wrong_transaction([](RawConnection& connection) {
        Bytes reply = right_answer(connection.read_frame());
        // Bytes 0 and 1 are the transaction identifier, so this makes it differ by one from the
        // request's.
        reply[1] ^= 0x01;
        connection.send(reply);
        // Keeps the connection open after the reply. If it closed at once, the failure could come
        // from the close and not from the wrong identifier.
        connection.wait_for_close();
    });
    RawTcpServer malformed([](RawConnection& connection) {
        // Claims four data bytes, two registers, where the read asked for three registers and six
        // bytes. For the two writes the function code 0x03 is wrong as well.
        connection.send(mbap_reply(connection.read_frame(), {0x03, 0x04, 0, 1, 0, 2}));
    });
    RawTcpServer never_answers([](RawConnection& connection) {
        connection.read_frame();
        connection.wait_for_close();
    });
    // One above 0x0B, the last code that the test of the device's own exceptions passes through.
    RawTcpServer undefined_code = answering_exception(0x0C);
    const struct {
        const char* what;
        std::string host;
        std::optional<std::uint32_t> limit_ms;
        // The answer with gateway_exceptions on. Failures before a connection stands give
        // GatewayPathUnavailable; those after it give GatewayTargetFailedToRespond.
        ExceptionCode gateway_answer;
    } cases[] = {
        {"connection refused", refused.host(), std::nullopt, ExceptionCode::GatewayPathUnavailable},
        {"host without a port", "127.0.0.1", std::nullopt, ExceptionCode::GatewayPathUnavailable},
        {"host name", "localhost:502", std::nullopt, ExceptionCode::GatewayPathUnavailable},
        {"time limit while connecting", never_accepts.host(), 200,
         ExceptionCode::GatewayPathUnavailable},
        {"closed without an answer", closes_unanswered.host(), std::nullopt,
         ExceptionCode::GatewayTargetFailedToRespond},
        {"another transaction identifier", wrong_transaction.host(), std::nullopt,
         ExceptionCode::GatewayTargetFailedToRespond},
        {"malformed answer", malformed.host(), std::nullopt,
         ExceptionCode::GatewayTargetFailedToRespond},
        {"time limit while waiting for the answer", never_answers.host(), 200,
         ExceptionCode::GatewayTargetFailedToRespond},
        {"exception code no standard defines", undefined_code.host(), std::nullopt,
         ExceptionCode::GatewayTargetFailedToRespond},
    };
    // Nine cases, two settings and three requests make 54 calls. The two cases with a limit of 200
    // ms account for twelve of them, so they alone take about 2.4 s; a longer limit there slows
    // the test twelvefold.
    for (const auto& c : cases) {
        for (const bool gateway_exceptions : {false, true}) {
            const ForwardingService service(own_unit,
                                            cell_with(c.host, {c.limit_ms, gateway_exceptions}));
            const auto expected =
                gateway_exceptions ? c.gateway_answer : ExceptionCode::IllegalDataAddress;
            // answers_to_all returns an optional. When the three answers differ or are no
            // exception it is empty, which equals no code, so this check fails too.
            EXPECT_EQ(answers_to_all(service), expected)
                << c.what << (gateway_exceptions ? ", gateway exceptions" : "");
        }
    }
    // The same answer with its own transaction identifier is taken.
    RawTcpServer right(
        [](RawConnection& connection) { connection.send(right_answer(connection.read_frame())); });
    // The control for the cases above: it replies through the same right_answer as the
    // wrong_transaction device, so the changed identifier is what made that one fail.
    const ForwardingService served(own_unit, cell_with(right.host(), {{}, true}));
    EXPECT_EQ(served.call(read_request(own_unit)),
              (Outcome{modbus::ReadHoldingResponse{{0x1234, 0x1234, 0x1234}}}));
    EXPECT_EQ(served.call(write_single_request(own_unit)),
              (Outcome{modbus::WriteSingleResponse{20, 0xABCD}}));
    EXPECT_EQ(served.call(write_multiple_request(own_unit)),
              (Outcome{modbus::WriteMultipleResponse{30, 3}}));

    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(diagnostics, HasSubstr("connecting on " + never_accepts.host() +
                                       " failed: Connection timed out"));
    // The numbers are those of read_request, three registers from 10, so a change there must be
    // made in this text too.
    EXPECT_THAT(diagnostics, HasSubstr("reading 3 holding registers at 10 on " +
                                       never_answers.host() + " failed: Connection timed out"));
}

// A device that echoes a write with one byte of the echo changed: another write's answer, never
// taken for this one.
TEST(ForwardingFailures, AWriteEchoThatIsNotTheRequestsOwnIsMalformed) {
    ::testing::internal::CaptureStderr();
    const struct {
        const char* what;
        Request request;
        // Bytes 0 to 6 are the MBAP header, 7 the function, 8 and 9 the address, 10 and 11 the
        // value or quantity. Flipping the lowest bit turns address 20 into 21 at byte 9, 0xABCD
        // into 0xABCC at byte 11, start address 30 into 286 at byte 8, its high byte, and quantity
        // 3 into 2 at byte 11.
        std::size_t changed;  // the frame's byte, MBAP header included
    } cases[] = {
        {"0x06, address", write_single_request(own_unit), 9},
        {"0x06, value", write_single_request(own_unit), 11},
        {"0x10, start address", write_multiple_request(own_unit), 8},
        {"0x10, quantity", write_multiple_request(own_unit), 11},
    };
    for (const auto& c : cases) {
        // The handler refers to c, which changes with each round. Declaring the server inside the
        // loop body ends it before the next case begins.
        RawTcpServer device([&](RawConnection& connection) {
            Bytes reply = right_answer(connection.read_frame());
            reply.at(c.changed) ^= 0x01;
            connection.send(reply);
            connection.wait_for_close();
        });
        for (const bool gateway_exceptions : {false, true}) {
            const ForwardingService service(own_unit,
                                            cell_with(device.host(), {{}, gateway_exceptions}));
            EXPECT_EQ(service.call(c.request),
                      Outcome{gateway_exceptions ? ExceptionCode::GatewayTargetFailedToRespond
                                                 : ExceptionCode::IllegalDataAddress})
                << c.what << (gateway_exceptions ? ", gateway exceptions" : "");
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(ForwardingFailures, PassTheDevicesOwnExceptionCodeOnlyWithGatewayExceptions) {
    ::testing::internal::CaptureStderr();
    TcpDevice device;
    // At code 0x02 both settings give the same answer, so the other ten codes are the ones that
    // tell them apart.
    for (std::uint8_t code = 0x01; code <= 0x0B; ++code) {
        device.answer_with_exception(code);
        for (const bool gateway_exceptions : {false, true}) {
            const ForwardingService service(own_unit,
                                            cell_with(device.host(), {{}, gateway_exceptions}));
            EXPECT_EQ(answers_to_all(service), gateway_exceptions
                                                   ? static_cast<ExceptionCode>(code)
                                                   : ExceptionCode::IllegalDataAddress)
                << "code " << int(code) << (gateway_exceptions ? ", gateway exceptions" : "");
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(ForwardingTimeLimit, ClosesTheConnectionOfALateAnswerAndTakesTheNextAnswerFresh) {
    ::testing::internal::CaptureStderr();
    // Both flags are atomic because the handler and the test body share them. They are declared
    // before device and so are destroyed after it.
    std::atomic<int> connections{0};
    std::atomic<bool> late_answer_closed{false};
    // The first connection's answer comes only after the client gave up on it and closed.
    RawTcpServer device([&](RawConnection& connection) {
        const Bytes request = connection.read_frame();
        if (connections++ == 0) {
            // Blocks until the client gives up, so the answer is late however slow the machine is,
            // with no sleep to tune.
            late_answer_closed = connection.wait_for_close();
            connection.send(mbap_reply(request, {0x03, 0x06, 0, 1, 0, 1, 0, 1}));
            return;
        }
        // Carries other values than the late answer. Reading 2, 2, 2 in the second call shows that
        // the 1, 1, 1 of the first was not taken for it.
        connection.send(mbap_reply(request, {0x03, 0x06, 0, 2, 0, 2, 0, 2}));
    });
    // A limit that the fresh exchange meets even under a sanitizer on a busy machine.
    const ForwardingService service(own_unit, cell_with(device.host(), {1000, true}));
    EXPECT_EQ(service.call(read_request(own_unit)),
              Outcome{ExceptionCode::GatewayTargetFailedToRespond});
    EXPECT_EQ(service.call(read_request(own_unit)),
              (Outcome{modbus::ReadHoldingResponse{{2, 2, 2}}}));
    EXPECT_TRUE(late_answer_closed);
    ::testing::internal::GetCapturedStderr();
}

TEST(ForwardingTimeLimit, WaitsForAnAnswerThatComesWithinTheLimit) {
    // Slower than libmodbus's default limit of 0.5 s, well within the configured one.
    RawTcpServer device([](RawConnection& connection) {
        const Bytes reply = mbap_reply(connection.read_frame(), {0x03, 0x02, 0x12, 0x34});
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // The reply has 11 bytes: this sends the header, function and byte count, the next line
        // the two bytes of the register. The client has to put the answer together from both.
        connection.send(Bytes(reply.begin(), reply.begin() + 9));
        connection.send(Bytes(reply.begin() + 9, reply.end()));
    });
    const ForwardingService service(own_unit, cell_with(device.host(), {20000, true}));
    // Asks for one register to match the byte count of 2 in the reply; read_request would ask for
    // three and make the reply malformed.
    EXPECT_EQ(service.call({own_unit, modbus::ReadHoldingRequest{0, 1}}),
              (Outcome{modbus::ReadHoldingResponse{{0x1234}}}));
}

TEST(ForwardingUpstreamUnit, SendsTheConfiguredNumberOrTheRequestsUnit) {
    TcpDevice device;
    const ForwardingService fixed(own_unit, cell_with(device.host(), {{}, false, std::uint8_t{0}}));
    const ForwardingService own(own_unit, cell_with(device.host(), {{}, false, RequestUnit{}}));
    for (auto& request : supported_requests(own_unit)) {
        EXPECT_FALSE(std::holds_alternative<ExceptionCode>(fixed.call(request)));
        EXPECT_FALSE(std::holds_alternative<ExceptionCode>(own.call(request)));
    }
    // The two services take turns on each request, so the number 0 and the request's unit 17
    // alternate, three times each.
    EXPECT_EQ(device.unit_ids_seen(),
              (std::vector<std::uint8_t>{0, own_unit, 0, own_unit, 0, own_unit}));
}

TEST(ForwardingOtherUnits,
     SilentLeavesOtherUnitsAndBroadcastsUnansweredAndPerformsBroadcastWrites) {
    TcpDevice device;
    const ForwardingService service({own_unit, OtherUnits::silent},
                                    cell_with(tcp_upstream(device.host())));
    // Gathers 54 requests: 14 for each of the units 16, 18 and 255, then 9 unsupported, 2 invalid
    // and one read for unit 0. The broadcast writes are left out, as they are performed.
    std::vector<Request> unanswered;
    for (const std::uint8_t unit : {own_unit - 1, own_unit + 1, 255}) {
        for (auto& request : supported_requests(unit)) unanswered.push_back(request);
        for (auto& request : unsupported_requests(unit)) unanswered.push_back(request);
        for (auto& request : invalid_requests(unit)) unanswered.push_back(request);
    }
    for (auto& request : unsupported_requests(0)) unanswered.push_back(request);
    for (auto& request : invalid_requests(0)) unanswered.push_back(request);
    unanswered.push_back(read_request(0));
    for (const auto& request : unanswered)
        EXPECT_EQ(service.call(request), Outcome{modbus::NoAnswer{}})
            << "unit " << int(request.unit) << ", function " << int(function_code(request.body));
    EXPECT_EQ(device.connections_accepted(), 0u);

    // Every slave performs a broadcast write, and none answers it.
    EXPECT_EQ(service.call(write_single_request(0)), Outcome{modbus::NoAnswer{}});
    EXPECT_EQ(service.call(write_multiple_request(0)), Outcome{modbus::NoAnswer{}});
    // NoAnswer is also what a dropped request gives, so the registers must show that the writes
    // took place. Register 32 is the last of the three written from 30 on.
    EXPECT_EQ(device.get_register(20), 0xABCD);
    EXPECT_EQ(device.get_register(32), 3);
    EXPECT_EQ(device.connections_accepted(), 2u);

    // Its own unit is served as ever.
    device.set_register(10, 5);
    EXPECT_EQ(service.call(read_request(own_unit)),
              (Outcome{modbus::ReadHoldingResponse{{5, 0, 0}}}));
    // Silence applies to other units. An unsupported function for the own unit still gets its
    // exception.
    EXPECT_EQ(service.call({own_unit, modbus::OtherRequest{0x04, {0, 0, 0, 1}}}),
              Outcome{ExceptionCode::IllegalFunction});
}

// A routed unit is the line's own for `other_units`, and goes to its device with the device's
// settings, gateway_exceptions taken from the client when the device has none of its own.
TEST(ForwardingRoutes, SendsARoutedUnitToItsDeviceAnsweredEvenWhenTheLineIsSilent) {
    // Register 10 holds 1 in one device and 2 in the other, so the value read tells which of them
    // served the request.
    TcpDevice client, meter;
    client.set_register(10, 1);
    meter.set_register(10, 2);
    ModbusTCPClient settings{"tcp", client.host(), 502, 7};
    settings.gateway_exceptions = true;
    const auto gone = unreachable_host();
    auto routes = std::make_shared<UnitRoutes>();
    const auto route = [&](const ModbusTCPDevice& device) {
        // gateway_exceptions_of settles the flag when the route is added, from the device and the
        // client's settings, so settings must be complete before the first route.
        routes->add(
            {std::make_shared<RoutedDevice>(device, gateway_exceptions_of(device, settings)),
             nullptr});
    };
    // The last value is the unit sent upstream: a request for unit 18 reaches the meter as unit 3.
    route({"meter", meter.host(), {own_unit + 1}, std::nullopt, std::uint8_t{3}});
    // Has no gateway_exceptions of its own and takes true from the client, so its refused
    // connection gives GatewayPathUnavailable. The next route goes to the same host with false and
    // gives IllegalDataAddress.
    route({"gone", gone.host(), {own_unit + 2}});
    route({"gone-plain",
           gone.host(),
           {own_unit + 3},
           std::nullopt,
           RequestUnit{},
           UpstreamConnectionMode::per_request,
           std::nullopt,
           false});
    for (const OtherUnits other_units : {OtherUnits::answer, OtherUnits::silent}) {
        const ForwardingService service({own_unit, other_units, routes},
                                        cell_with({settings, {}, {}}));
        // What a unit with neither a route nor the own number gets. It is the one outcome in the
        // table that changes with other_units.
        const Outcome other = other_units == OtherUnits::silent
                                  ? Outcome{modbus::NoAnswer{}}
                                  : Outcome{ExceptionCode::IllegalFunction};
        const struct {
            std::uint8_t unit;
            Outcome outcome;
        } cases[] = {
            {own_unit, modbus::ReadHoldingResponse{{1, 0, 0}}},
            {own_unit + 1, modbus::ReadHoldingResponse{{2, 0, 0}}},
            {own_unit + 2, ExceptionCode::GatewayPathUnavailable},
            {own_unit + 3, ExceptionCode::IllegalDataAddress},
            {own_unit + 4, other},
        };
        for (const auto& c : cases)
            EXPECT_EQ(service.call(read_request(c.unit)), c.outcome) << int(c.unit);
        // A broadcast stays the client's.
        if (other_units == OtherUnits::silent) {
            EXPECT_EQ(service.call(write_single_request(0)), Outcome{modbus::NoAnswer{}});
        }
    }
    // One read in each of the two rounds, both under the meter's own number 3. The broadcast
    // writes would have added entries had they gone to the meter.
    EXPECT_EQ(meter.unit_ids_seen(), (std::vector<std::uint8_t>{3, 3}));
    EXPECT_EQ(client.get_register(20), 0xABCD);
    EXPECT_EQ(meter.get_register(20), 0);
}

}  // namespace
}  // namespace tarn_wick
