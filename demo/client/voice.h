/* The demo client's audio library: mixing, levels and gating of 16-bit PCM frames. */
#ifndef VLR_VOICE_H
#define VLR_VOICE_H

#include <stddef.h>
#include <stdint.h>

/* "MAJOR.MINOR" of the library as built. */
const char *vlr_voice_version(void);

/* out[i] = a[i] mixed with b[i], kept inside the 16-bit range. out may alias a or b. */
void vlr_voice_mix(int16_t *out, const int16_t *a, const int16_t *b, size_t n);

/* Level of the frame in dB below full scale (0 = full scale, -inf for silence). */
double vlr_voice_level_db(const int16_t *pcm, size_t n);

/* Multiplies every sample by the gain in dB, saturating. */
void vlr_voice_apply_gain(int16_t *pcm, size_t n, double gain_db);

/* FNV-1a over the samples, to show what the processing produced. */
uint32_t vlr_voice_checksum(const int16_t *pcm, size_t n);

#if VLR_VERSION >= 2
/* Silences blocks of `block` samples whose level is below threshold_db; returns how many
   blocks were silenced. */
size_t vlr_voice_gate(int16_t *pcm, size_t n, size_t block, double threshold_db);
#endif

#endif
