/*
 * Implements the voice library's operations on caller-owned arrays of n 16-bit samples, with no
 * shared state between calls. VLR_VERSION picks the behaviour at compile time. From 2 on, the mix
 * bends loud sums through a soft knee instead of clamping them, and the level is RMS instead of
 * peak. Also from 2 on, a noise gate zeroes each block whose level, measured by
 * vlr_voice_level_db, lies below a threshold.
 */
#include "voice.h"

#include <math.h>

#define STR2(x) #x
#define STR(x) STR2(x)

const char *vlr_voice_version(void)
{
    return STR(VLR_VERSION) ".0";
}

/* Saturates first, because converting an out-of-range double to int16_t is undefined. */
static int16_t clamp16(double v)
{
    if (v > 32767.0)
        return 32767;
    if (v < -32768.0)
        return -32768;
    return (int16_t)lrint(v);
}

#if VLR_VERSION >= 2
/* Soft knee above 3/4 of full scale: loud talkers no longer clip hard. */
static int16_t soft_clip(double v)
{
    const double knee = 24576.0;
    const double a = fabs(v);
    if (a <= knee)
        return (int16_t)lrint(v);
    /* over runs from 0 at the knee to 1 at full scale. A sum of 32767 gives 24576 + 8191·tanh(1) ≈
       30814, and since tanh stays below 1, every result stays under full scale. */
    const double over = (a - knee) / (32767.0 - knee);
    const double shaped = knee + (32767.0 - knee) * tanh(over);
    return clamp16(v < 0 ? -shaped : shaped);
}
#endif

void vlr_voice_mix(int16_t *out, const int16_t *a, const int16_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
#if VLR_VERSION >= 2
        out[i] = soft_clip((double)a[i] + (double)b[i]);
#else
        out[i] = clamp16((double)a[i] + (double)b[i]);
#endif
    }
}

double vlr_voice_level_db(const int16_t *pcm, size_t n)
{
#if VLR_VERSION >= 2
    /* RMS: the peak meter of the first release jumped on every click. */
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += (double)pcm[i] * (double)pcm[i];
    if (n == 0 || sum == 0.0)
        return -INFINITY;
    return 20.0 * log10(sqrt(sum / (double)n) / 32768.0);
#else
    int peak = 0;
    for (size_t i = 0; i < n; ++i) {
        /* Done in int, so negating -32768 gives 32768 without overflow. */
        const int v = pcm[i] < 0 ? -pcm[i] : pcm[i];
        if (v > peak)
            peak = v;
    }
    if (peak == 0)
        return -INFINITY;
    return 20.0 * log10((double)peak / 32768.0);
#endif
}

void vlr_voice_apply_gain(int16_t *pcm, size_t n, double gain_db)
{
    const double factor = pow(10.0, gain_db / 20.0);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = clamp16((double)pcm[i] * factor);
}

uint32_t vlr_voice_checksum(const int16_t *pcm, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        /* Hashes the low byte, then the high byte, so the checksum is the same on any host byte
           order. */
        const uint16_t v = (uint16_t)pcm[i];
        h = (h ^ (v & 0xff)) * 16777619u;
        h = (h ^ (v >> 8)) * 16777619u;
    }
    return h;
}

#if VLR_VERSION >= 2
size_t vlr_voice_gate(int16_t *pcm, size_t n, size_t block, double threshold_db)
{
    size_t silenced = 0;
    /* A block of 0 would never advance start. */
    if (block == 0)
        return 0;
    for (size_t start = 0; start < n; start += block) {
        /* The last block may be short: n = 1000 with block 480 gives blocks of 480, 480 and 40. */
        const size_t len = n - start < block ? n - start : block;
        if (vlr_voice_level_db(pcm + start, len) < threshold_db) {
            for (size_t i = 0; i < len; ++i)
                pcm[start + i] = 0;
            ++silenced;
        }
    }
    return silenced;
}
#endif
