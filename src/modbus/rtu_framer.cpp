#include "modbus/rtu_framer.hpp"

#include "modbus/crc16.hpp"
#include "modbus/limits.hpp"
#include "modbus/request_length.hpp"

namespace tarn_wick::modbus {

namespace {
// Unit address, function code and CRC.
constexpr std::size_t min_frame = 4;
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
    if (on_discard_) on_discard_(discarded_, discarded_why_);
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
// size, so that endless noise is still reported piece by piece.
void RtuFramer::cut(std::optional<Silence> silence) {
    std::size_t start = 0;
    auto take = [&](std::size_t length) {
        end_discarded_run();
        ready_.emplace_back(pending_.begin() + start, pending_.begin() + start + length);
        start += length;
    };
    auto drop = [&](Discard why) {
        if (discarded_.empty()) discarded_why_ = why;
        discarded_.push_back(pending_[start++]);
        if (discarded_.size() >= max_rtu_frame) end_discarded_run();
    };
    while (start < pending_.size()) {
        const std::span<const std::uint8_t> rest{pending_.data() + start, pending_.size() - start};
        const RequestLength length = request_length(rest);
        if (length.kind == RequestLength::Kind::Unknown) {
            // Only the end of the transmission delimits it; nothing that long can be one frame.
            if (rest.size() > max_rtu_frame) {
                drop(Discard::noise);
            } else if (!silence) {
                break;
            } else if (rest.size() >= min_frame && crc_matches(rest)) {
                take(rest.size());
            } else {
                drop(rest.size() >= min_frame ? Discard::crc : Discard::noise);
            }
        } else if (length.kind == RequestLength::Kind::NeedMore || rest.size() < length.bytes) {
            // A piece of a frame: keep waiting through the gaps that serial adapters make.
            if (silence != Silence::Abandon) break;
            drop(Discard::framing);
        } else if (crc_matches(rest.first(length.bytes))) {
            take(length.bytes);
        } else {
            drop(Discard::crc);
        }
    }
    if (start == pending_.size()) end_discarded_run();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace tarn_wick::modbus
