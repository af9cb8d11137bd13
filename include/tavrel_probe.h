/* What a picture file is, told from its header alone by the library's own
 * header readers, without decoding a pixel: its format, its size, the memory
 * its decode holds, or why the library would refuse it. For hosts that plan
 * work before they convert (tavrel sizes each job's memory with it) and that
 * say why a file was refused. Plain C; nothing is kept between calls, and
 * calls from several threads at once are safe. */
#ifndef TAVREL_PROBE_H
#define TAVREL_PROBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What became of the header. */
enum TavrelProbeStatus {
    TAVREL_PROBE_PICTURE = 0,   /* read: the library would go on to decode it */
    TAVREL_PROBE_NOT_READ,      /* empty, or over the library's size limit */
    TAVREL_PROBE_REFUSED,       /* over one of the library's limits */
    TAVREL_PROBE_DAMAGED,       /* no known format, damaged, or a variant not read */
    TAVREL_PROBE_OUT_OF_MEMORY  /* the reader ran out of memory */
};

typedef struct TavrelProbe {
    int status;              /* a TavrelProbeStatus */
    int format;              /* 1.. in the library's format table, by signature; 0: none */
    uint32_t width, height;  /* with TAVREL_PROBE_PICTURE, as stored */
    int orientation;         /* with TAVREL_PROBE_PICTURE: 1 to 8; 5 to 8 turn it a quarter */
    uint64_t decode_bytes;   /* with TAVREL_PROBE_PICTURE: the most its decode holds at once */
    int reason;              /* why it is refused: 0 none, else tavrel_probe_reason_name(reason) */
    char reason_text[256];   /* the reason with its figures, one line; "" with none */
} TavrelProbe;

/* The verdict on `size` bytes at `data`, as the library would reach it. */
void tavrel_probe_bytes(const unsigned char* data, size_t size, TavrelProbe* out);

/* "jpeg", "png", ... for a format number; NULL for 0 or past the table. */
const char* tavrel_probe_format_name(int format);

/* "data", "bad_crc", ... for a reason number; NULL past the last. */
const char* tavrel_probe_reason_name(int reason);

/* The largest source file the library reads, in bytes. */
uint64_t tavrel_probe_max_source_bytes(void);

#ifdef __cplusplus
}
#endif

#endif
