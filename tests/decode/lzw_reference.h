// A plain LZW decoder with the decoder's rules, kept as the reference its
// fast paths are checked against: one code at a time, every string walked
// along its prefixes, bits read one by one, the bytes a call cannot take
// queued for the next call.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace decodetest {

class ReferenceLzw {
  public:
    explicit ReferenceLzw(const std::vector<uint8_t>& stream) : stream_(stream) {
        oldStyle_ = stream.size() >= 2 && stream[0] == 0 && (stream[1] & 1) != 0;
        for (int32_t i = 0; i < 256; ++i) {
            prefix_[size_t(i)] = i;
            suffix_[size_t(i)] = uint8_t(i);
        }
        restart();
    }

    // The next `count` bytes, as one call of the decoder gives them.
    std::vector<uint8_t> decode(size_t count) {
        std::vector<uint8_t> out;
        while (out.size() < count && !pending_.empty()) {
            out.push_back(pending_.front());
            pending_.pop_front();
        }
        while (out.size() < count && step(&out, count)) {
        }
        stopped_ = out.size() < count;
        while (out.size() < count) out.push_back(uint8_t(first_ & 0xFF));
        return out;
    }

    // The last call ended early: decoding stopped before its bytes were had
    // (an end code, or the data used up) and the rest is the fill byte.
    bool stopped() const { return stopped_; }

  private:
    void restart() {
        next_ = 258;
        width_ = 9;
        maxCode_ = maxCodeFor(9);
    }
    int32_t maxCodeFor(uint32_t width) const {
        return int32_t((1u << width) - (oldStyle_ ? 1 : 2));
    }
    bool known(int32_t code) const {
        return (code >= 0 && code < 256) || (code >= 258 && code < next_);
    }

    // A code is read only while 12 bits of data remain from its start.
    bool read(uint32_t width, int32_t* code) {
        if (bitPos_ > int64_t(stream_.size()) * 8 - 12) return false;
        uint32_t value = 0;
        for (uint32_t i = 0; i < width; ++i) {
            const uint64_t at = uint64_t(bitPos_) + i;
            const uint32_t byte = at / 8 < stream_.size() ? stream_[at / 8] : 0;
            const uint32_t bit = oldStyle_ ? (byte >> (at % 8)) & 1 : (byte >> (7 - at % 8)) & 1;
            value = oldStyle_ ? value | (bit << i) : value * 2 + bit;
        }
        bitPos_ += width;
        *code = int32_t(value);
        return true;
    }

    std::vector<uint8_t> walk(int32_t code) const {
        std::vector<uint8_t> reversed;
        for (int32_t c = code;; c = prefix_[size_t(c)]) {
            reversed.push_back(suffix_[size_t(c)]);
            if (prefix_[size_t(c)] == c) break;
        }
        return std::vector<uint8_t>(reversed.rbegin(), reversed.rend());
    }

    bool step(std::vector<uint8_t>* out, size_t count) {
        int32_t code;
        if (!read(width_, &code) || code == 257) return false;
        if (code == 256) {
            restart();
            if (!read(9, &code) || code == 257) return false;
            out->push_back(uint8_t(code));
            first_ = code;
            prev_ = code;
            return true;
        }
        std::vector<uint8_t> string;
        if (code < next_) {
            string = walk(code);
        } else {
            if (known(prev_)) string = walk(prev_);
            string.push_back(uint8_t(first_));
        }
        for (uint8_t byte : string) {
            if (out->size() < count) {
                out->push_back(byte);
            } else {
                pending_.push_back(byte);
            }
        }
        if (next_ < 4096 && prev_ != -1) {
            suffix_[size_t(next_)] = string[0];
            prefix_[size_t(next_)] = known(prev_) ? prev_ : next_;
            ++next_;
            if (next_ > maxCode_) {
                if (width_ < 12) {
                    maxCode_ = maxCodeFor(++width_);
                } else {
                    maxCode_ = 4096;
                }
            }
        }
        first_ = string[0];
        prev_ = code;
        return true;
    }

    const std::vector<uint8_t>& stream_;
    bool oldStyle_;
    int64_t bitPos_ = 0;
    int32_t next_ = 258, maxCode_ = 0, prev_ = -1, first_ = -1;
    uint32_t width_ = 9;
    bool stopped_ = false;
    int32_t prefix_[4096] = {};
    uint8_t suffix_[4096] = {};
    std::deque<uint8_t> pending_;
};

}  // namespace decodetest
