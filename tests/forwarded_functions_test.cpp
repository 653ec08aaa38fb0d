// A line's set of forwarded function codes against raw Modbus TCP devices on loopback: what goes
// upstream, what comes back, and every answer that must not be taken.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "gateway/forwarding_service.hpp"
#include "support/config_cells.hpp"
#include "support/raw_tcp_server.hpp"
#include "upstream/run_to_end.hpp"

namespace tarn_wick {
namespace {

using modbus::ExceptionCode;
using modbus::Outcome;
using modbus::PassedAnswer;
using modbus::Request;
using tarn_wick::testing::Bytes;
using tarn_wick::testing::mbap_reply;
using tarn_wick::testing::RawConnection;
using tarn_wick::testing::RawTcpServer;

// The unit the services here are given as their own, and the unit request_of uses unless a test
// names another.
constexpr std::uint8_t own_unit = 17;

// Bit n of the set stands for function code n, as in (1ull << 3) | (1ull << 4) for codes 3 and 4.
// This sets every bit and then clears bit 0.
FunctionSet all_functions() {
    return FunctionSet().set().reset(0);
}

// The port is the same for all callers, so a test tells its devices apart by host alone. With
// gateway_exceptions left false, upstream failures are answered as IllegalDataAddress.
const ConfigCell& upstream(std::string host, bool gateway_exceptions = false) {
    ModbusTCPClient client{"tcp", std::move(host), 502, 1};
    client.gateway_exceptions = gateway_exceptions;
    return testing::filled_cell({client, {}, {}});
}

// The PDU must hold at least its function code, since pdu[0] is read unchecked. What follows
// becomes the data, so {0x42} gives code 0x42 with no data. Even a standard code such as 0x05 is
// wrapped as an OtherRequest here, not as one of the typed write requests.
Request request_of(const Bytes& pdu, std::uint8_t unit = own_unit) {
    return {unit, modbus::OtherRequest{pdu[0], Bytes(pdu.begin() + 1, pdu.end())}};
}

// Skips the MBAP header: two bytes each of transaction identifier, protocol identifier and length,
// then one of unit. The frame must have at least these seven bytes.
Bytes pdu_of(const Bytes& frame) {
    return Bytes(frame.begin() + 7, frame.end());
}

// A device that answers each request by `reply`, given the request's whole frame.
RawTcpServer device(std::function<Bytes(const Bytes&)> reply) {
    // The handler keeps its own copy of reply, because the server is returned and outlives the
    // parameter. An empty frame from read_frame ends the loop and with it the handler.
    return RawTcpServer([reply](RawConnection& connection) {
        for (Bytes request; !(request = connection.read_frame()).empty();)
            connection.send(reply(request));
    });
}

// A request of each public function code and a vendor code, each with its device's answer.
const std::map<Bytes, Bytes> examples = {
    {{0x01, 0x00, 0x13, 0x00, 0x13}, {0x01, 0x03, 0xCD, 0x6B, 0x05}},
    {{0x02, 0x00, 0xC4, 0x00, 0x16}, {0x02, 0x03, 0xAC, 0xDB, 0x35}},
    {{0x04, 0x00, 0x08, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x0A}},
    {{0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x05, 0x00, 0xAC, 0xFF, 0x00}},
    {{0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, {0x0F, 0x00, 0x13, 0x00, 0x0A}},
    {{0x15, 0x0D, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x03, 0x06, 0xAF, 0x04, 0xBE, 0x10, 0x0D},
     {0x15, 0x0D, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x03, 0x06, 0xAF, 0x04, 0xBE, 0x10, 0x0D}},
    {{0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
    {{0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00,
      0xFF},
     {0x17, 0x0C, 0x00, 0xFE, 0x0A, 0xCD, 0x00, 0x01, 0x00, 0x03, 0x00, 0x0D, 0x00, 0xFF}},
    {{0x2B, 0x0E, 0x01, 0x00},
     {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 'a', 'b', 'c'}},
    {{0x41, 0x01, 0x02}, {0x41, 0xAA, 0xBB, 0xCC}},
    {{0x42}, {0xC2, 0x03}},  // the device refuses its own vendor code with 0x03
};

// A kept connection whose exchanges the test's thread runs to their end.
struct Kept {
    // The context is declared before the connection that takes its executor, so it is built first
    // and destroyed last.
    asio::io_context context{1};
    SharedConnection shared{context.get_executor()};
};

// The answer to `request` made on `kept`, as a line with a kept connection makes it.
Outcome call_on(const ForwardingService& service, Request request, Kept& kept) {
    // The result is either a call still to be made upstream or an outcome already settled. Just
    // the first kind needs the connection, and it is run to its end on the calling thread.
    auto prepared = service.prepare(std::move(request), std::chrono::steady_clock::now());
    if (auto* call = std::get_if<UpstreamCall>(&prepared))
        return run_to_end(kept.context, service.perform(std::move(*call), kept.shared));
    // No upstream call was prepared, so the variant already holds the answer.
    return std::get<Outcome>(std::move(prepared));
}

// The answer is looked up by the whole PDU, and at() throws for one that is not a key of examples.
// A test using this device must therefore let through requests from that table alone, byte for
// byte.
RawTcpServer example_device() {
    return device(
        [](const Bytes& request) { return mbap_reply(request, examples.at(pdu_of(request))); });
}

TEST(ForwardedFunctions, EveryForwardedCodeGoesUpstreamAndItsAnswerComesBackAsTheDeviceSentIt) {
    RawTcpServer upstream_device = example_device();
    // With gateway_exceptions on, a device's own exception code reaches the master. The 0x03 that
    // refuses code 0x42 would otherwise be replaced by IllegalDataAddress.
    const ForwardingService service({own_unit, OtherUnits::answer, nullptr, all_functions()},
                                    upstream(upstream_device.host(), true));
    std::vector<Bytes> sent;
    for (const auto& [request, answer] : examples) {
        const Outcome outcome = service.call(request_of(request));
        // A function code with its high bit set marks an exception: 0xC2 is 0x42 | 0x80, and the
        // next byte, 0x03, is the code expected. Any other answer is expected whole, its function
        // code included.
        const Outcome expected = (answer[0] & 0x80) != 0
                                     ? Outcome{static_cast<ExceptionCode>(answer[1])}
                                     : Outcome{PassedAnswer{answer}};
        EXPECT_EQ(outcome, expected) << int(request[0]);
        sent.push_back(request);
    }
    std::vector<Bytes> received;
    for (const Bytes& frame : upstream_device.frames_received()) received.push_back(pdu_of(frame));
    // Comparing the whole lists checks order and count too, so a request sent twice would fail
    // here. The headers are left out of the comparison.
    EXPECT_EQ(received, sent);
}

TEST(ForwardedFunctions, ACodeOutsideTheLinesListIsRefusedWithout0x01WithoutTheDevice) {
    RawTcpServer upstream_device = example_device();
    // Bits 3 and 4 alone are set, so this line forwards the two register reads and no writes.
    const ForwardingService read_only(
        {own_unit, OtherUnits::answer, nullptr, (1ull << 3) | (1ull << 4)},
        upstream(upstream_device.host()));
    // The list covers typed writes as well as pass-through ones. The InvalidRequest carries
    // IllegalDataValue, yet IllegalFunction is expected: the check of the code comes before the
    // request's own error.
    const Request refused[] = {
        {own_unit, modbus::WriteSingleRequest{1, 2}},
        {own_unit, modbus::WriteMultipleRequest{1, {2}}},
        {own_unit, modbus::InvalidRequest{0x10, ExceptionCode::IllegalDataValue}},
        request_of({0x05, 0x00, 0xAC, 0xFF, 0x00}),
        request_of({0x84, 0x00}),  // an exception's code, which no list can hold
    };
    for (const Request& request : refused)
        EXPECT_EQ(read_only.call(request), Outcome{ExceptionCode::IllegalFunction})
            << int(function_code(request.body));
    // This must stand before the permitted read below, which does open a connection.
    EXPECT_EQ(upstream_device.connections_accepted(), 0u);
    // A listed code still gets through, which shows that the device was reachable and that the
    // refusals above came from the list.
    EXPECT_EQ(read_only.call(request_of({0x04, 0x00, 0x08, 0x00, 0x01})),
              (Outcome{PassedAnswer{{0x04, 0x02, 0x00, 0x0A}}}));
}

// The line's codes hold for every unit it answers for: a routed unit's pass-through code goes to
// its device, and a code the line does not forward is refused for it too.
TEST(ForwardedFunctions, ARoutedUnitIsForwardedTheLinesCodesToItsOwnDevice) {
    RawTcpServer client_device = example_device();
    RawTcpServer meter = example_device();
    auto routes = std::make_shared<UnitRoutes>();
    // The meter is routed for unit 18 (own_unit + 1), while the line's own unit 17 stays with the
    // client's device.
    routes->add({std::make_shared<RoutedDevice>(
                     ModbusTCPDevice{"meter", meter.host(), {own_unit + 1}}, false),
                 nullptr});
    const ForwardingService read_only(
        {own_unit, OtherUnits::answer, routes, (1ull << 3) | (1ull << 4)},
        upstream(client_device.host()));
    const Bytes read_inputs{0x04, 0x00, 0x08, 0x00, 0x01};
    EXPECT_EQ(read_only.call(request_of(read_inputs, own_unit + 1)),
              (Outcome{PassedAnswer{examples.at(read_inputs)}}));
    EXPECT_EQ(read_only.call(request_of({0x05, 0x00, 0xAC, 0xFF, 0x00}, own_unit + 1)),
              Outcome{ExceptionCode::IllegalFunction});
    // One frame for two calls: the refused coil write did not reach the meter.
    ASSERT_EQ(meter.frames_received().size(), 1u);
    EXPECT_EQ(pdu_of(meter.frames_received().front()), read_inputs);
    // Byte 6 is the unit, the last byte of the MBAP header. The meter sees 18, the unit the master
    // asked for.
    EXPECT_EQ(meter.frames_received().front().at(6), own_unit + 1);
    EXPECT_EQ(client_device.connections_accepted(), 0u);
}

TEST(ForwardedFunctions, SilentLinesPerformTheForwardedBroadcastWritesAndDropEveryOtherBroadcast) {
    RawTcpServer upstream_device = example_device();
    const ForwardingService service({own_unit, OtherUnits::silent, nullptr, all_functions()},
                                    upstream(upstream_device.host()));
    std::vector<Bytes> performed;
    for (const auto& [request, answer] : examples) {
        // Unit 0 is the broadcast address. The outcome is NoAnswer whether or not the request was
        // performed, so what the device received has to be checked separately.
        EXPECT_EQ(service.call(request_of(request, 0)), Outcome{modbus::NoAnswer{}});
        // These are the table's plain writes. Code 0x17 also writes, but it reads as well and is
        // expected to be dropped, like the other reads and the vendor codes.
        if (request[0] == 0x05 || request[0] == 0x0F || request[0] == 0x15 || request[0] == 0x16)
            performed.push_back(request);
    }
    std::vector<Bytes> received;
    for (const Bytes& frame : upstream_device.frames_received()) received.push_back(pdu_of(frame));
    EXPECT_EQ(received, performed);

    // A write the line does not forward is not performed either.
    const ForwardingService by_default({own_unit, OtherUnits::silent},
                                       upstream(upstream_device.host()));
    EXPECT_EQ(by_default.call(request_of({0x05, 0x00, 0xAC, 0xFF, 0x00}, 0)),
              Outcome{modbus::NoAnswer{}});
    // NoAnswer would be returned either way; the unchanged frame count is what shows that the
    // write stayed on the line.
    EXPECT_EQ(upstream_device.frames_received().size(), performed.size());
}

// Each answer is the device's right one but for one field.
TEST(ForwardedFunctions, AnAnswerWithAnyCheckedFieldWrongIsATargetFailure) {
    // The index counts from the start of the whole frame: 0 and 1 are the transaction identifier,
    // 2 and 3 the protocol identifier, 4 and 5 the length, 6 the unit. The change is made after
    // mbap_reply has built a matching header.
    const auto changed = [](const Bytes& request, Bytes pdu, std::size_t at, std::uint8_t to) {
        Bytes reply = mbap_reply(request, pdu);
        reply.at(at) = to;
        return reply;
    };
    const struct {
        const char* what;
        Bytes request;
        std::function<Bytes(const Bytes&)> reply;
    } cases[] = {
        {"coils' byte count",
         {0x01, 0x00, 0x13, 0x00, 0x13},
         [](const Bytes& r) {
             // The request asks for 0x13 = 19 coils, which take 3 bytes. This answer agrees with
             // its own count of 2, so it can be caught just by comparing it with the request.
             return mbap_reply(r, {0x01, 0x02, 0xCD, 0x6B});
         }},
        {"input registers' byte count",
         {0x04, 0x00, 0x08, 0x00, 0x01},
         [](const Bytes& r) {
             // One register was asked for, which is 2 bytes; two registers come back, with a byte
             // count that fits them.
             return mbap_reply(r, {0x04, 0x04, 0x00, 0x0A, 0x00, 0x0B});
         }},
        {"read/write's byte count",
         {0x17, 0x00, 0x03, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x02, 0, 1},
         [](const Bytes& r) {
             // The quantity to read is 1, so 2 data bytes are right and 4 are not.
             return mbap_reply(r, {0x17, 0x04, 0x00, 0x01, 0x00, 0x02});
         }},
        {"coil write's echo",
         {0x05, 0x00, 0xAC, 0xFF, 0x00},
         [](const Bytes& r) {
             // The request switches the coil on (0xFF00) and the echo says off (0x0000).
             return mbap_reply(r, {0x05, 0x00, 0xAC, 0x00, 0x00});
         }},
        {"coils write's echo",
         {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01},
         [](const Bytes& r) {
             // The echo reports 9 coils written where the request had 0x0A = 10.
             return mbap_reply(r, {0x0F, 0x00, 0x13, 0x00, 0x09});
         }},
        {"mask write's echo",
         {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
         [](const Bytes& r) {
             // The last byte of the OR mask comes back as 0x26 instead of 0x25.
             return mbap_reply(r, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x26});
         }},
        {"unit",
         {0x04, 0x00, 0x08, 0x00, 0x01},
         [&](const Bytes& r) {
             // The request went out with unit 17, and the answer claims to be from unit 2.
             return changed(r, {0x04, 0x02, 0x00, 0x0A}, 6, 0x02);
         }},
        {"transaction identifier",
         {0x41, 0x01},
         [&](const Bytes& r) {
             // Flipping a bit of the request's own byte makes the identifier differ whatever value
             // the service chose.
             return changed(r, {0x41, 0xAA}, 1, r.at(1) ^ 0x80);
         }},
        {"length below 2",
         {0x41, 0x01},
         [&](const Bytes& r) {
             // The length counts the unit and the PDU, so 3 would be right here. A length of 1
             // covers the unit alone and leaves no room for a function code.
             return changed(r, {0x41, 0xAA}, 5, 0x01);
         }},
        {"length beyond what comes",
         {0x41, 0x01},
         [&](const Bytes& r) {
             // A length of 4 promises three PDU bytes, but two are sent.
             return changed(r, {0x41, 0xAA}, 5, 0x04);
         }},
        {"length above 254",
         {0x41, 0x01},
         [&](const Bytes& r) {
             // Setting the high byte turns the length 3 into 0x0103 = 259.
             return changed(r, {0x41, 0xAA}, 4, 0x01);
         }},
        {"protocol identifier",
         {0x41, 0x01},
         [&](const Bytes& r) {
             // Modbus uses protocol identifier 0; this makes it 1.
             return changed(r, {0x41, 0xAA}, 3, 0x01);
         }},
        {"another function",
         {0x41, 0x01},
         [](const Bytes& r) {
             return mbap_reply(r, {0x42, 0xAA});
         }},
        {"an exception of another function",
         {0x41, 0x01},
         [](const Bytes& r) {
             // 0xC2 is the exception form of 0x42, whereas a refusal of 0x41 would be 0xC1.
             return mbap_reply(r, {0xC2, 0x01});
         }},
        {"an exception with more than its code",
         {0x41, 0x01},
         [](const Bytes& r) {
             // An exception PDU is two bytes long, and this one has a third.
             return mbap_reply(r, {0xC1, 0x01, 0x00});
         }},
    };
    for (const auto& c : cases) {
        // The handler answers one frame and returns, so each of the two services below needs a
        // connection of its own.
        RawTcpServer upstream_device(
            [&](RawConnection& connection) { connection.send(c.reply(connection.read_frame())); });
        for (const bool gateway_exceptions : {false, true}) {
            const ForwardingService service(
                {own_unit, OtherUnits::answer, nullptr, all_functions()},
                upstream(upstream_device.host(), gateway_exceptions));
            // The same wrong answer is tried under both settings, and in neither may its bytes be
            // passed on to the master.
            EXPECT_EQ(service.call(request_of(c.request)),
                      Outcome{gateway_exceptions ? ExceptionCode::GatewayTargetFailedToRespond
                                                 : ExceptionCode::IllegalDataAddress})
                << c.what;
        }
    }
}

TEST(ForwardedFunctions, AnAnswerInManySegmentsIsTakenWholeAndADuplicateNeverAnswersTheNext) {
    const Bytes read_inputs{0x04, 0x00, 0x08, 0x00, 0x01};
    const Bytes vendor{0x41, 0x01, 0x02};
    int connection_count = 0;
    RawTcpServer upstream_device([&](RawConnection& connection) {
        if (connection_count++ == 0) {
            // The first answer a byte at a time, then the same answer twice in one segment.
            Bytes request = connection.read_frame();
            connection.send_in_pieces(mbap_reply(request, examples.at(pdu_of(request))));
            request = connection.read_frame();
            Bytes twice = mbap_reply(request, examples.at(pdu_of(request)));
            twice.insert(twice.end(), twice.begin(), twice.end());
            // Both copies go out in one send, so the spare one lies behind the answer just taken
            // when the next request is made.
            connection.send(twice);
        }
        // Serves the rest of the first connection and the whole of any later one, so the test
        // holds whether the service keeps the connection after the duplicate or opens another.
        for (Bytes request; !(request = connection.read_frame()).empty();)
            connection.send(mbap_reply(request, examples.at(pdu_of(request))));
    });
    const ForwardingService service({own_unit, OtherUnits::answer, nullptr, all_functions()},
                                    upstream(upstream_device.host(), true));
    // All four calls share this connection state, without which a leftover answer could not meet a
    // later request.
    Kept kept;
    EXPECT_EQ(call_on(service, request_of(vendor), kept),
              (Outcome{PassedAnswer{examples.at(vendor)}}));
    EXPECT_EQ(call_on(service, request_of(read_inputs), kept),
              (Outcome{PassedAnswer{examples.at(read_inputs)}}));
    // The leftover is an answer to code 0x04 and this request has code 0x41, so taking the
    // duplicate would show as a wrong outcome.
    EXPECT_EQ(call_on(service, request_of(vendor), kept),
              (Outcome{PassedAnswer{examples.at(vendor)}}));
    EXPECT_EQ(call_on(service, request_of(read_inputs), kept),
              (Outcome{PassedAnswer{examples.at(read_inputs)}}));
    // One frame for each call: dealing with the duplicate must not cause a request to be sent
    // again.
    EXPECT_EQ(upstream_device.frames_received().size(), 4u);
}

}  // namespace
}  // namespace tarn_wick
