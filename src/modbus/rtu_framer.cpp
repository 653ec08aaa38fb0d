#include "modbus/rtu_framer.hpp"

#include "modbus/crc16.hpp"
#include "modbus/limits.hpp"
#include "modbus/request_length.hpp"

namespace tarn_wick::modbus {

namespace {
// Unit address, function code and CRC.
constexpr std::size_t min_frame = 4;

bool starts_with_request(std::span<const std::uint8_t> bytes) {
    const RequestLength length = request_length(bytes);
    return length.kind == RequestLength::Kind::Known && bytes.size() >= length.bytes &&
           crc_matches(bytes.first(length.bytes));
}

// The length of a whole frame at the start of `bytes` that is shorter than the request its first
// bytes announce: another slave's answer (a 0x10 answer reads as a 0x10 request whose byte count
// is its CRC's low byte). It ends with its own CRC where the line falls silent, or where a whole
// request follows it at once, as from a master that asks the moment the answer is in. That both
// CRCs match by chance in the bytes of a request still coming in is a chance of one in 2^32.
std::optional<std::size_t> whole_frame(std::span<const std::uint8_t> bytes, bool at_silence) {
    RunningCrc crc;
    for (std::size_t end = 1; end <= bytes.size(); ++end) {
        crc.add(bytes[end - 1]);
        if (end < min_frame || !crc.ends_a_frame()) continue;
        if (end == bytes.size() ? at_silence : starts_with_request(bytes.subspan(end))) return end;
    }
    return std::nullopt;
}
}  // namespace

void RtuFramer::feed(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    cut(std::nullopt);
}

void RtuFramer::on_silence(Silence silence) {
    cut(silence);
}

void RtuFramer::end_discarded_run() {
    if (discarded_.empty()) return;
    if (on_discard_) on_discard_(discarded_, discarded_reason_);
    discarded_.clear();
}

std::optional<std::vector<std::uint8_t>> RtuFramer::next_frame() {
    if (ready_.empty()) return std::nullopt;
    auto frame = std::move(ready_.front());
    ready_.pop_front();
    return frame;
}

// Takes every frame it can from the front of the pending bytes. Where a candidate fails, one byte
// is dropped and the rest tried again, so a good frame behind garbage is still found. A run of
// dropped bytes ends at the next frame, when nothing is left pending, or at the longest frame's
// size, so that endless noise is still reported piece by piece. A whole frame that is no request
// is a run of its own.
void RtuFramer::cut(std::optional<Silence> silence) {
    std::size_t start = 0;
    auto take = [&](std::size_t length) {
        end_discarded_run();
        ready_.emplace_back(pending_.begin() + start, pending_.begin() + start + length);
        start += length;
    };
    auto drop = [&](DropReason reason) {
        if (discarded_.empty()) discarded_reason_ = reason;
        discarded_.push_back(pending_[start++]);
        if (discarded_.size() >= max_rtu_frame) end_discarded_run();
    };
    auto drop_frame = [&](std::size_t length) {
        end_discarded_run();
        for (std::size_t i = 0; i < length; ++i) drop(DropReason::NotARequest);
        end_discarded_run();
    };
    while (start < pending_.size()) {
        const std::span<const std::uint8_t> rest{pending_.data() + start, pending_.size() - start};
        const RequestLength length = request_length(rest);
        if (length.kind == RequestLength::Kind::Unknown) {
            // Only the end of the transmission delimits it; nothing that long can be one frame.
            if (rest.size() > max_rtu_frame) {
                drop(DropReason::Noise);
            } else if (!silence) {
                break;
            } else if (rest.size() >= min_frame && crc_matches(rest)) {
                take(rest.size());
            } else {
                drop(rest.size() >= min_frame ? DropReason::Damaged : DropReason::Noise);
            }
        } else if (length.kind == RequestLength::Kind::NeedMore || rest.size() < length.bytes) {
            // A piece of a frame: keep waiting through the gaps that serial adapters make, unless
            // the bytes are a whole frame already.
            if (auto frame = whole_frame(rest, silence.has_value())) {
                drop_frame(*frame);
            } else if (silence == Silence::Abandon) {
                drop(DropReason::Incomplete);
            } else {
                break;
            }
        } else if (crc_matches(rest.first(length.bytes))) {
            take(length.bytes);
        } else {
            drop(DropReason::Damaged);
        }
    }
    if (start == pending_.size()) end_discarded_run();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace tarn_wick::modbus
