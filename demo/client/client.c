/* The demo client: reads its presets, mixes two synthetic voices through libvlrvoice and
   prints what it did. Run from the installation directory by vlrclient_runscript.sh. */
#include "voice.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Two levels so that VLR_VERSION is expanded before it is stringized. STR(VLR_VERSION) yields its
   digits, such as "2", where STR2 alone would yield "VLR_VERSION". */
#define STR2(x) #x
#define STR(x) STR2(x)
#define FRAMES 48000
#define MAX_PRESETS 64

struct preset {
    char name[32];
    double gain_db;
};

/* Returns the count read, or -1 when the file cannot be opened. Comment lines, empty lines and
   lines without a name and a number are skipped, and reading stops at max entries. */
static int read_presets(const char *path, struct preset *presets, int max)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "vlrclient: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    char line[256];
    int count = 0;
    while (count < max && fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        if (sscanf(line, "%31s %lf", presets[count].name, &presets[count].gain_db) == 2)
            ++count;
    }
    fclose(f);
    return count;
}

/* Sample i is amplitude·sin(2π·hz·i/48000), so FRAMES samples make one second and 220 Hz spans
   about 218 samples per period. The amplitude must stay within 32767 to fit int16_t. */
static void tone(int16_t *pcm, size_t n, double hz, double amplitude)
{
    for (size_t i = 0; i < n; ++i)
        pcm[i] = (int16_t)lrint(amplitude * sin(2.0 * M_PI * hz * (double)i / 48000.0));
}

int main(int argc, char **argv)
{
    const char *dir = argc > 1 ? argv[1] : ".";
    char path[4096];
    snprintf(path, sizeof path, "%s/data/voice_presets.txt", dir);
    struct preset presets[MAX_PRESETS];
    const int count = read_presets(path, presets, MAX_PRESETS);
    /* Covers both an unopened file (-1) and a file without a usable preset (0). */
    if (count <= 0)
        return 1;

    static int16_t a[FRAMES], b[FRAMES], mixed[FRAMES];
    /* Peaks of 20000 and 16000 add up to 36000, beyond 32767, so the mix has to limit. */
    tone(a, FRAMES, 220.0, 20000.0);
    tone(b, FRAMES, 330.0, 16000.0);
#if VLR_VERSION >= 2
    /* The second voice pauses for a quarter second: the gate has something to do. */
    for (size_t i = FRAMES / 2; i < FRAMES / 2 + FRAMES / 4; ++i)
        b[i] /= 400;
#endif
    printf("Velloran demo client %s, voice library %s\n", STR(VLR_VERSION) ".0", vlr_voice_version());
    for (int p = 0; p < count; ++p) {
        /* Mixed again for each preset because apply_gain changes mixed in place; without this the
           gains would add up. */
        vlr_voice_mix(mixed, a, b, FRAMES);
        vlr_voice_apply_gain(mixed, FRAMES, presets[p].gain_db);
        printf("preset %-12s gain %+5.1f dB level %6.1f dB checksum %08x\n", presets[p].name,
               presets[p].gain_db, vlr_voice_level_db(mixed, FRAMES), vlr_voice_checksum(mixed, FRAMES));
    }
#if VLR_VERSION >= 2
    snprintf(path, sizeof path, "%s/data/profiles/noise_gate.conf", dir);
    FILE *gate = fopen(path, "r");
    double threshold = -60.0;
    unsigned block = 480;
    if (!gate || fscanf(gate, "threshold_db %lf block %u", &threshold, &block) != 2) {
        fprintf(stderr, "vlrclient: cannot read %s\n", path);
        return 1;
    }
    fclose(gate);
    tone(b, FRAMES, 330.0, 16000.0);
    for (size_t i = FRAMES / 2; i < FRAMES / 2 + FRAMES / 4; ++i)
        b[i] /= 400;
    /* With a block of 480, the quiet quarter (samples 24000 to 35999) is exactly blocks 50 to 74.
       Its amplitude of about 40 gives an RMS near 28, roughly -61 dB, so a threshold of -60 dB
       silences those 25 blocks. */
    printf("noise gate %.0f dB: %zu blocks of %u silenced\n", threshold,
           vlr_voice_gate(b, FRAMES, block, threshold), block);
#endif
    return 0;
}
