// Undoing the TIFF 6.0 horizontal predictor (Predictor 2): every sample was
// stored as the difference to the same sample of the pixel before it.
#include <cstring>

#include "filter/decode/strip_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TIFFILTER_SHUFFLES 1
#endif

namespace {

#if defined(TIFFILTER_SHUFFLES)
// Byte shuffles (SSSE3) where the processor has them; tests switch them off
// to check the SSE2 path on the same machine.
bool processorShuffles() {
    __builtin_cpu_init();  // this runs as a static initializer
    return __builtin_cpu_supports("ssse3");
}
bool shufflesAllowed = processorShuffles();
#endif

template <int N>
void undoFixedBytesPlain(int64_t from, int64_t bytes, const uint8_t* source, uint8_t* destination) {
    for (int64_t i = from; i < bytes; ++i) {
        destination[i] = static_cast<uint8_t>(destination[i - N] + source[i]);
    }
}

#if defined(__SSE2__)
// The last pixel of a block (its bytes BLOCK - N to BLOCK - 1) repeated over
// all 16 bytes, so that byte j holds its byte j mod N.
template <int N, int BLOCK>
inline __m128i repeatLastPixel(__m128i v) {
    if (N == 4) return _mm_shuffle_epi32(v, 0xFF);
    if (N == 1) {
        const __m128i high = _mm_unpackhi_epi8(v, v);  // word 7 is byte 15 twice
        return _mm_shuffle_epi32(_mm_shufflehi_epi16(high, 0xFF), 0xFF);
    }
    __m128i t = _mm_srli_si128(_mm_slli_si128(v, 16 - BLOCK), 16 - N);
    t = _mm_or_si128(t, _mm_slli_si128(t, N));
    t = _mm_or_si128(t, _mm_slli_si128(t, 2 * N));
    t = _mm_or_si128(t, _mm_slli_si128(t, 4 * N < 16 ? 4 * N : 0));
    if (N == 1) t = _mm_or_si128(t, _mm_slli_si128(t, 8));
    return t;
}

struct RepeatByShifts {
    template <int N, int BLOCK>
    static __m128i repeat(__m128i v) {
        return repeatLastPixel<N, BLOCK>(v);
    }
};

#if defined(TIFFILTER_SHUFFLES)
// The last 24-bit pixel of a 15-byte block in one byte shuffle (SSSE3
// pshufb, written out so that the rest of the loop stays SSE2 code); used
// only where the processor has it.
struct RepeatByShuffle {
    template <int N, int BLOCK>
    static __m128i repeat(__m128i v) {
        static_assert(N == 3 && BLOCK == 15, "a shuffle of the 24-bit block");
        const __m128i lastPixel =
            _mm_setr_epi8(12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, 12);
        __asm__("pshufb %1, %0" : "+x"(v) : "x"(lastPixel));
        return v;
    }
};
#endif

// The running sum of the pixels of one block on their own.
template <int N>
inline __m128i sumBlock(__m128i v) {
    v = _mm_add_epi8(v, _mm_slli_si128(v, N));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * N));
    if (4 * N < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * N < 16 ? 4 * N : 0));
    if (N == 1) v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    return v;
}

// The row is a running sum over every N-th byte. A block of whole pixels (16
// bytes, 15 for N = 3) is summed on its own in shifted additions; the sum of
// the blocks before, repeated per pixel, is then added, so only that one
// addition links a block to the next. The next block is loaded before this
// one is stored, so the row may be undone in place.
template <int N, class Repeat>
inline int64_t undoFixedBytesVector(int64_t bytes, const uint8_t* source, uint8_t* destination) {
    constexpr int BLOCK = N == 3 ? 15 : 16;
    if (bytes < 16) return 0;
    __m128i carry = _mm_setzero_si128();
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    int64_t i = 0;
    for (; i + BLOCK + 16 <= bytes; i += BLOCK) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + BLOCK));
        v = sumBlock<N>(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_add_epi8(v, carry));
        carry = _mm_add_epi8(carry, Repeat::template repeat<N, BLOCK>(v));
        v = next;
    }
    // The last block. A 15-byte block stores one byte too many: the source
    // byte there is put back (it may be the same buffer).
    v = sumBlock<N>(v);
    const uint8_t beyond = source[i + 15];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_add_epi8(v, carry));
    if (BLOCK < 16) destination[i + 15] = beyond;
    return i + BLOCK;
}

#if defined(TIFFILTER_SHUFFLES)
int64_t undoRgbShuffled(int64_t bytes, const uint8_t* source, uint8_t* destination) {
    return undoFixedBytesVector<3, RepeatByShuffle>(bytes, source, destination);
}
#endif
#endif

template <int N>
void undoFixedBytes(int32_t pixelCount, const uint8_t* source, uint8_t* destination) {
    if (pixelCount <= 0) return;
    const int64_t bytes = static_cast<int64_t>(pixelCount) * N;
    int64_t done = 0;
#if defined(__SSE2__)
#if defined(TIFFILTER_SHUFFLES)
    if (N == 3 && shufflesAllowed) {
        done = undoRgbShuffled(bytes, source, destination);
    } else
#endif
        if (N == 1 || N == 3 || N == 4) {
        done = undoFixedBytesVector<N, RepeatByShifts>(bytes, source, destination);
    }
#endif
    if (done == 0) {
        for (int i = 0; i < N; ++i) destination[i] = source[i];
        done = N;
    }
    undoFixedBytesPlain<N>(done, bytes, source, destination);
}

}  // namespace

void allowPredictorShuffles(bool allowed) {
#if defined(TIFFILTER_SHUFFLES)
    shufflesAllowed = allowed && processorShuffles();
#else
    (void)allowed;
#endif
}

void undoPredictor8(int32_t pixelCount, const uint8_t* source, uint8_t* destination) {
    undoFixedBytes<1>(pixelCount, source, destination);
}

void undoPredictor24(int32_t pixelCount, const uint8_t* source, uint8_t* destination) {
    undoFixedBytes<3>(pixelCount, source, destination);
}

void undoPredictor32(int32_t pixelCount, const uint8_t* source, uint8_t* destination) {
    undoFixedBytes<4>(pixelCount, source, destination);
}

void undoPredictor40(int32_t pixelCount, const uint8_t* source, uint8_t* destination) {
    undoFixedBytes<5>(pixelCount, source, destination);
}

void undoPredictor555(int32_t pixelCount, const uint8_t* source, uint8_t* destination) {
    uint32_t previous = 0;
    for (int32_t i = 0; i < pixelCount; ++i) {
        const uint32_t value = source[2 * i] | (static_cast<uint32_t>(source[2 * i + 1]) << 8);
        uint32_t out = value;
        if (i > 0) {
            out = value & 0x8000u;
            for (int shift = 0; shift < 15; shift += 5) {
                out |= ((((value >> shift) + (previous >> shift)) & 0x1Fu) << shift);
            }
        }
        destination[2 * i] = static_cast<uint8_t>(out);
        destination[2 * i + 1] = static_cast<uint8_t>(out >> 8);
        previous = out;
    }
}

void undoPredictorBytes(int32_t pixelCount, int32_t samplesPerPixel, const uint8_t* source,
                        uint8_t* destination) {
    if (pixelCount <= 0 || samplesPerPixel <= 0) return;
    const int64_t stride = samplesPerPixel;
    for (int64_t i = 0; i < stride; ++i) destination[i] = source[i];
    const int64_t bytes = static_cast<int64_t>(pixelCount) * stride;
    for (int64_t i = stride; i < bytes; ++i) {
        destination[i] = static_cast<uint8_t>(destination[i - stride] + source[i]);
    }
}

void undoPredictorWords(int32_t pixelCount, int32_t samplesPerPixel, bool bigEndian,
                        const uint8_t* source, uint8_t* destination) {
    if (pixelCount <= 0 || samplesPerPixel <= 0) return;
    const int64_t stride = 2 * static_cast<int64_t>(samplesPerPixel);
    const int64_t bytes = static_cast<int64_t>(pixelCount) * stride;
    const int high = bigEndian ? 0 : 1;
    const int low = 1 - high;
    for (int64_t i = 0; i < stride; ++i) destination[i] = source[i];
    for (int64_t i = stride; i < bytes; i += 2) {
        const uint32_t before = (static_cast<uint32_t>(destination[i - stride + high]) << 8) |
                                destination[i - stride + low];
        const uint32_t delta = (static_cast<uint32_t>(source[i + high]) << 8) | source[i + low];
        const uint32_t sum = before + delta;
        destination[i + high] = static_cast<uint8_t>(sum >> 8);
        destination[i + low] = static_cast<uint8_t>(sum);
    }
}

bool undoPredictorRow(const TiffDirectory* directory, const StripGeometry* geometry, bool bigEndian,
                      const uint8_t* source, uint8_t* destination, uint32_t rowBytes) {
    const int32_t samples = geometry->Planar ? 1 : directory->BitsPerSampleCount;
    const int32_t bitsPerSample = directory->BitsPerSample[0];
    const bool uniform = geometry->Planar || directory->TotalBits == samples * bitsPerSample;
    int64_t bytesPerPixel = 0;
    if (bitsPerSample == 8 && uniform && samples >= 1 && samples <= MAX_SAMPLES) {
        bytesPerPixel = samples;
    } else if (bitsPerSample == 16 && uniform && samples >= 1 && samples <= 4) {
        bytesPerPixel = 2 * samples;
    } else if (!geometry->Planar && bitsPerSample == 5 && samples == 3 &&
               directory->TotalBits == 16) {
        bytesPerPixel = 2;
    } else {
        return false;
    }
    int64_t pixels = rowBytes / bytesPerPixel;
    if (pixels > geometry->StripWidth) pixels = geometry->StripWidth;
    const int32_t count = static_cast<int32_t>(pixels);
    if (bitsPerSample == 5) {
        undoPredictor555(count, source, destination);
    } else if (bitsPerSample == 16) {
        undoPredictorWords(count, samples, bigEndian, source, destination);
    } else {
        switch (samples) {
            case 1:
                undoPredictor8(count, source, destination);
                break;
            case 3:
                undoPredictor24(count, source, destination);
                break;
            case 4:
                undoPredictor32(count, source, destination);
                break;
            case 5:
                undoPredictor40(count, source, destination);
                break;
            default:
                undoPredictorBytes(count, samples, source, destination);
                break;
        }
    }
    // Bytes past the last whole pixel are kept as decoded.
    const int64_t done = pixels * bytesPerPixel;
    std::memcpy(destination + done, source + done, static_cast<size_t>(rowBytes - done));
    return true;
}
