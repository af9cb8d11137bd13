// JPEG through libjpeg-turbo: the decoder writes straight into the picture's
// rows; the encoder produces a baseline JFIF file from rows of BGR pixels.
//
// libjpeg reports fatal errors through a longjmp. Every setjmp below sits in
// a function that owns no object with a destructor, and the C++ objects
// (picture, profile, lcms2 handles) live in the callers' frames.
#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "shared/dibstride.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/gdiplus/codecs/lcms.h"
#include "platform/posix/kernel/pages.h"

namespace imaging {

namespace {

// Rows handed to one jpeg_read_scanlines call; an iMCU row has at most 32.
constexpr int kBatchRows = 32;

enum class Abort { None, Error, TooManyWarnings, TooManyScans };

struct DecodeState {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    const uint8_t* data;
    size_t size;
    Abort abort;
    int failCode;          // msg_code of the fatal error
    long warnings;
    bool hitEnd;           // the source ran out and a fake EOI was handed out
    bool dataRanOut;       // a scan's data ended early
    JDIMENSION cutRow;     // rows with data before that (the height when all have some)
    JDIMENSION rowsDone;
    bool multiScan;        // progressive or non-interleaved: the whole file is read first
    // Output setup (filled between the header and the decode).
    bool cmyk;
    bool invertedCmyk;     // Adobe APP14 files store 255 - ink
    cmsHTRANSFORM cmykTransform;
    uint8_t* scratch;      // kBatchRows rows of 4-byte CMYK pixels
    uint8_t* pixels;
    size_t stride;
};

DecodeState* StateOf(j_common_ptr c) { return static_cast<DecodeState*>(c->client_data); }

[[noreturn]] void ErrorExit(j_common_ptr c) {
    DecodeState* st = StateOf(c);
    if (st->abort == Abort::None) st->abort = Abort::Error;
    st->failCode = c->err->msg_code;
    std::longjmp(st->jump, 1);
}

void EmitMessage(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace messages
    DecodeState* st = StateOf(c);
    // The entropy data stopped at a marker other than a restart: EOI (ours
    // past the end, or the file's own too early) or a segment. libjpeg
    // fills the rest of the scan with grey.
    const int marker = st->cinfo.unread_marker;
    if (c->err->msg_code == JWRN_HIT_MARKER && !st->dataRanOut && !(marker >= 0xD0 && marker <= 0xD7)) {
        st->dataRanOut = true;
        j_decompress_ptr d = &st->cinfo;
        if (!st->multiScan)
            st->cutRow = d->output_scanline;  // rows before this call are complete
        else if (d->input_scan_number <= 1)   // later scans only refine rows the first one reached
            st->cutRow = std::min<JDIMENSION>(d->image_height, d->input_iMCU_row * d->max_v_samp_factor * DCTSIZE);
    }
    if (++st->warnings > limits::kMaxJpegWarnings) {
        st->abort = Abort::TooManyWarnings;
        std::longjmp(st->jump, 1);
    }
}

void OutputMessage(j_common_ptr) {}

// libjpeg reports through our handlers, never on stderr; they find `owner`
// through client_data.
template <class Info>
void RouteMessages(Info* c, jpeg_error_mgr& err, void (*exit)(j_common_ptr), void (*emit)(j_common_ptr, int),
                   void* owner) {
    c->err = jpeg_std_error(&err);
    err.error_exit = exit;
    err.emit_message = emit;
    err.output_message = OutputMessage;
    c->client_data = owner;
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// Past the end: an endless supply of EOI markers, as the memory source does;
// libjpeg then fills the missing part of the picture with grey.
boolean FillInput(j_decompress_ptr c) {
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    StateOf(reinterpret_cast<j_common_ptr>(c))->hitEnd = true;
    c->src->next_input_byte = kEoi;
    c->src->bytes_in_buffer = 2;
    return TRUE;
}

void SkipInput(j_decompress_ptr c, long count) {
    if (count <= 0) return;
    if (size_t(count) <= c->src->bytes_in_buffer) {
        c->src->next_input_byte += count;
        c->src->bytes_in_buffer -= size_t(count);
    } else {
        FillInput(c);
    }
}

void Progress(j_common_ptr c) {
    DecodeState* st = StateOf(c);
    if (st->cinfo.input_scan_number > limits::kMaxJpegScans) {
        st->abort = Abort::TooManyScans;
        std::longjmp(st->jump, 1);
    }
}

bool ReadHeader(DecodeState* st) {
    if (setjmp(st->jump)) return false;
    j_decompress_ptr c = &st->cinfo;
    RouteMessages(c, st->err, ErrorExit, EmitMessage, st);
    jpeg_create_decompress(c);
    // What the largest picture allowed needs, so that libjpeg never refuses
    // one for memory the pixel limit already bounds.
    c->mem->max_memory_to_use =
        long(limits::Current().maxPixels * limits::kJpegCoefficientBytesPerPixel + limits::kJpegLibraryStateBytes);
    st->src.next_input_byte = st->data;
    st->src.bytes_in_buffer = st->size;
    st->src.init_source = InitSource;
    st->src.fill_input_buffer = FillInput;
    st->src.skip_input_data = SkipInput;
    st->src.resync_to_restart = jpeg_resync_to_restart;
    st->src.term_source = TermSource;
    c->src = &st->src;
    st->progress.progress_monitor = Progress;
    c->progress = &st->progress;
    jpeg_save_markers(c, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(c, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK) return false;
    st->multiScan = jpeg_has_multiple_scans(c);
    return true;
}

inline uint8_t Div255(unsigned v) { return uint8_t((v + 128 + ((v + 128) >> 8)) >> 8); }

// Plain conversion for CMYK without a usable profile.
void CmykToBgr(const uint8_t* s, uint8_t* d, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x, s += 4, d += 3) {
        unsigned c = s[0], m = s[1], y = s[2], k = s[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        d[0] = Div255(y * k);
        d[1] = Div255(m * k);
        d[2] = Div255(c * k);
    }
}

bool DecodeRows(DecodeState* st) {
    if (setjmp(st->jump)) return false;
    j_decompress_ptr c = &st->cinfo;
    c->dct_method = JDCT_ISLOW;
    c->out_color_space = st->cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(c);
    if (c->output_width != c->image_width || c->output_height != c->image_height ||
        c->output_components != (st->cmyk ? 4 : 3))
        ERREXIT(c, JERR_CONVERSION_NOTIMPL);
    const JDIMENSION width = c->output_width;
    JSAMPROW rows[kBatchRows];
    while (c->output_scanline < c->output_height) {
        JDIMENSION y = c->output_scanline;
        JDIMENSION n = c->output_height - y < JDIMENSION(kBatchRows) ? c->output_height - y : kBatchRows;
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = st->cmyk ? st->scratch + size_t(i) * width * 4 : st->pixels + size_t(y + i) * st->stride;
        JDIMENSION got = jpeg_read_scanlines(c, rows, n);
        if (got == 0) break;
        if (st->cmyk) {
            uint8_t* out = st->pixels + size_t(y) * st->stride;
            if (st->cmykTransform)
                Cms()->DoTransformLineStride(st->cmykTransform, st->scratch, out, width, got, width * 4,
                                             cmsUInt32Number(st->stride), 0, 0);
            else
                for (JDIMENSION i = 0; i < got; ++i)
                    CmykToBgr(st->scratch + size_t(i) * width * 4, out + i * st->stride, width, st->invertedCmyk);
        }
        st->rowsDone = y + got;
        // What follows the cut is grey filler; stop decoding it.
        if (st->dataRanOut && st->rowsDone >= st->cutRow) break;
    }
    return true;
}

// Blocks of one component as libjpeg stores them: whole MCUs.
uint64_t PaddedBlocks(const jpeg_component_info& comp) {
    auto up = [](uint64_t n, uint64_t m) { return (n + m - 1) / m * m; };
    return up(comp.width_in_blocks, comp.h_samp_factor) * up(comp.height_in_blocks, comp.v_samp_factor);
}

uint64_t AllBlocks(const jpeg_decompress_struct& c) {
    uint64_t blocks = 0;
    for (int i = 0; i < c.num_components; ++i) blocks += PaddedBlocks(c.comp_info[i]);
    return blocks;
}

// The scans of a file and their work, in 1/32 block passes
// (kMaxJpegPassesPerBlock says what a pass is).
struct ScanWork {
    int scans = 0;
    uint64_t work = 0;
};

// One scan header at `sos`: the blocks of the components it names, times
// 32 plus the width of a refined AC band. A header libjpeg would refuse
// counts as the dearest scan there is, and a component id the frame gives
// twice as the larger of the two.
uint64_t WorkOfScan(const uint8_t* d, size_t size, size_t sos, const jpeg_decompress_struct& c) {
    constexpr unsigned kWidestBand = DCTSIZE2 - 1;
    const uint64_t worst = AllBlocks(c) * (32 + kWidestBand);
    if (sos + 5 > size) return worst;
    const size_t length = size_t(d[sos + 2]) << 8 | d[sos + 3];
    const unsigned count = d[sos + 4];
    if (count == 0 || length != 6 + 2 * size_t(count) || sos + 2 + length > size) return worst;
    const uint8_t* band = d + sos + 5 + 2 * count;  // Ss, Se, Ah << 4 | Al
    unsigned weight = 32;
    if (c.progressive_mode && band[0] != 0 && band[2] >> 4 != 0)
        weight += band[1] >= band[0] && band[1] <= kWidestBand ? band[1] - band[0] + 1 : kWidestBand;
    uint64_t blocks = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint64_t named = 0;
        for (int k = 0; k < c.num_components; ++k)
            if (c.comp_info[k].component_id == d[sos + 5 + 2 * i])
                named = std::max(named, PaddedBlocks(c.comp_info[k]));
        if (named == 0) return worst;
        blocks += named;
    }
    return blocks * weight;
}

// Walks the segments as libjpeg reads them: in entropy-coded data only 0xFF
// followed by a byte other than 0 (a stuffed 0xFF) or a restart is a
// marker, and the markers without a length (restarts, TEM, SOI, and the
// reserved codes below SOF0, which libjpeg steps over in a scan and refuses
// elsewhere) are stepped over alone. Where the two could differ this finds
// more scans, never fewer. Cheap next to one scan's decode.
ScanWork WalkScans(const uint8_t* d, size_t size, const jpeg_decompress_struct& c) {
    ScanWork w;
    size_t at = 2;
    while (at + 1 < size) {
        if (d[at] != 0xFF) {
            const void* next = std::memchr(d + at, 0xFF, size - at);
            if (!next) break;
            at = size_t(static_cast<const uint8_t*>(next) - d);
            continue;
        }
        const uint8_t m = d[at + 1];
        if (m == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (m < 0xC0 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
            at += 2;
            continue;
        }
        if (m == 0xD9) break;
        if (m == 0xDA) {
            ++w.scans;
            w.work += WorkOfScan(d, size, at, c);
        }
        if (at + 4 > size) break;
        at += 2 + (size_t(d[at + 2]) << 8 | d[at + 3]);
    }
    return w;
}

// Whether the data after the first scan header could carry the picture.
bool DataCouldCarryPicture(const jpeg_decompress_struct& c, uint64_t bytes) {
    const uint64_t lumaBlocks = (uint64_t(c.image_width) + 7) / 8 * ((uint64_t(c.image_height) + 7) / 8);
    if (!c.arith_code) return DataCouldCarry(lumaBlocks, bytes, limits::kJpegLumaBlocksPerByte);
    return lumaBlocks <= limits::kJpegArithmeticFreeLumaBlocks ||
           DataCouldCarry(lumaBlocks, bytes, limits::kJpegArithmeticLumaBlocksPerByte);
}

// The checks that need only the header, on what libjpeg read of it; `why`
// says what a refusal is for.
DecodeResult CheckHeader(const DecodeState& st, Refused& why) {
    const jpeg_decompress_struct& c = st.cinfo;
    const Figures claim = Claim(c.image_width, c.image_height);
    if (const limits::Refusal r = DimensionsRefusal(c.image_width, c.image_height); r != limits::Refusal::None)
        return Refuse(why, r, claim);
    // Two components, or more than four: no colour space the decoder turns
    // into BGR.
    if (c.jpeg_color_space == JCS_UNKNOWN)
        return Refuse(why, limits::Refusal::Unsupported, What("JPEG of 2 or more than 4 components"));
    const uint64_t entropyBytes = st.hitEnd ? 0 : st.src.bytes_in_buffer;
    if (entropyBytes == 0) return Refuse(why, limits::Refusal::NoPixelData);  // not one byte of pixel data
    if (!DataCouldCarryPicture(c, entropyBytes))
        return Refuse(why, limits::Refusal::Data, Claim(c.image_width, c.image_height, entropyBytes));
    // A single-scan file is read once, whatever follows its scan.
    if (st.multiScan) {
        const ScanWork w = WalkScans(st.data, st.size, c);
        if (w.scans > limits::kMaxJpegScans || w.work > limits::kMaxJpegPassesPerBlock * 32 * AllBlocks(c))
            return Refuse(why, limits::Refusal::Work, claim);
    }
    return DecodeResult::Ok;
}

// Joins the APP2 "ICC_PROFILE" segments by sequence number. Missing,
// repeated or inconsistent segments, or a profile over the cap, give none.
void CollectIccProfile(jpeg_saved_marker_ptr list, std::vector<uint8_t>& out) {
    static const uint8_t kTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    constexpr unsigned kHeader = 14;
    jpeg_saved_marker_ptr bySeq[256] = {};
    int count = 0;
    size_t total = 0;
    for (jpeg_saved_marker_ptr m = list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 2 || m->data_length < kHeader || m->data_length != m->original_length ||
            std::memcmp(m->data, kTag, sizeof(kTag)) != 0)
            continue;
        int seq = m->data[12], n = m->data[13];
        if (n == 0 || seq == 0 || seq > n || (count != 0 && n != count) || bySeq[seq]) return;
        count = n;
        bySeq[seq] = m;
        total += m->data_length - kHeader;
        if (total > limits::kMaxMetadataBytes) return;
    }
    if (count == 0 || total == 0) return;
    for (int s = 1; s <= count; ++s)
        if (!bySeq[s]) return;
    try {
        out.reserve(total);
        for (int s = 1; s <= count; ++s)
            out.insert(out.end(), bySeq[s]->data + kHeader, bySeq[s]->data + bySeq[s]->data_length);
    } catch (const std::bad_alloc&) {
        out.clear();
    }
}

int FindOrientation(jpeg_saved_marker_ptr list) {
    static const uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    for (jpeg_saved_marker_ptr m = list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length > sizeof(kExif) &&
            std::memcmp(m->data, kExif, sizeof(kExif)) == 0)
            return ReadExifOrientation(m->data + sizeof(kExif), m->data_length - sizeof(kExif));
    return 1;
}

bool IsOutOfMemory(int code) { return code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE; }

// What libjpeg's refusal of a header says: a variant it does not read, a
// cut, or damage.
DecodeResult HeaderFailure(const DecodeState& st, Refused& why) {
    const jpeg_decompress_struct& c = st.cinfo;
    if (st.abort == Abort::Error) {
        switch (st.failCode) {
            case JERR_BAD_PRECISION:
                return Refuse(why, limits::Refusal::Unsupported,
                              What(c.data_precision == 12   ? "12-bit JPEG"
                                   : c.data_precision == 16 ? "16-bit JPEG"
                                                            : "JPEG sample precision"));
            case JERR_SOF_UNSUPPORTED: return Refuse(why, limits::Refusal::Unsupported, What("JPEG process"));
            case JERR_NOT_COMPILED: return Refuse(why, limits::Refusal::Unsupported, What("JPEG coding"));
            default: break;
        }
    }
    return Refuse(why, st.hitEnd ? limits::Refusal::HeaderCut : limits::Refusal::BadHeader);
}

// Up to the first scan header; a file cut before it carries no pixel.
DecodeResult ReadUpToFirstScan(DecodeState& st, Refused& why) {
    if (!ReadHeader(&st)) {
        if (st.abort == Abort::Error && IsOutOfMemory(st.failCode)) return DecodeResult::OutOfMemory;
        // libjpeg's own limit (65500) is checked at the first scan header.
        if (st.abort == Abort::Error && st.failCode == JERR_IMAGE_TOO_BIG)
            return Refuse(why, limits::Refusal::Side, Claim(st.cinfo.image_width, st.cinfo.image_height));
        return HeaderFailure(st, why);
    }
    return CheckHeader(st, why);
}

DecodeResult Decode(DecodeState& st, Picture& out) {
    const DecodeResult header = ReadUpToFirstScan(st, out);
    if (header != DecodeResult::Ok) return header;
    j_decompress_ptr c = &st.cinfo;

    CollectIccProfile(c->marker_list, out.iccProfile);
    out.orientation = FindOrientation(c->marker_list);
    st.cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    st.invertedCmyk = c->saw_Adobe_marker;

    if (!out.Allocate(c->image_width, c->image_height, PixelLayout::Bgr24)) return DecodeResult::OutOfMemory;
    st.pixels = out.Row(0);
    st.stride = out.stride;

    std::unique_ptr<uint8_t[]> scratch;
    // CMYK through the file's own profile; without lcms2 no transform is
    // made and the plain conversion runs.
    ColorTransform profile;
    if (st.cmyk) {
        scratch.reset(new (std::nothrow) uint8_t[size_t(kBatchRows) * c->image_width * 4]);
        if (!scratch) return DecodeResult::OutOfMemory;
        st.scratch = scratch.get();
        if (!out.iccProfile.empty() && profile.Open(out.iccProfile.data(), out.iccProfile.size()) &&
            profile.Space() == cmsSigCmykData)
            st.cmykTransform = profile.Create(st.invertedCmyk ? TYPE_CMYK_8_REV : TYPE_CMYK_8, TYPE_BGR_8, 0);
        // The pixels are sRGB now (or plainly converted); the CMYK profile
        // does not describe them. Without lcms2 it stays, so that the
        // plain conversion is refused where the profile was asked for.
        if (Cms()) out.iccProfile.clear();
    }

    st.cutRow = c->image_height;
    if (DecodeRows(&st)) {
        if (st.dataRanOut) {
            // A progressive file's later scans only refine the rows its first
            // scan reached, so those are the rows with pixels.
            out.rowsDecoded = std::min(st.rowsDone, st.cutRow);
            return DecodeResult::Truncated;
        }
        out.rowsDecoded = st.rowsDone;
        // A multi-scan file cut between scans covers every row at lower
        // quality; a single scan missing only its EOI is complete.
        return st.hitEnd && st.multiScan ? DecodeResult::Truncated : DecodeResult::Ok;
    }
    if (st.abort == Abort::Error && IsOutOfMemory(st.failCode)) return DecodeResult::OutOfMemory;
    // The header's count of scans is never below libjpeg's; this only
    // keeps the bound should they ever part.
    if (st.abort == Abort::TooManyScans)
        return Refuse(out, limits::Refusal::Work, Claim(c->image_width, c->image_height));
    JDIMENSION rows = st.rowsDone;
    if (st.dataRanOut && st.cutRow < rows) rows = st.cutRow;
    if (rows == 0 && !((st.hitEnd || st.dataRanOut) && st.abort == Abort::Error))
        return Refuse(out, limits::Refusal::DamagedData);
    out.rowsDecoded = rows;
    return DecodeResult::Truncated;
}

// One decoder's state; libjpeg's objects go with it however the decode ends.
struct Decompressor {
    std::unique_ptr<DecodeState> st;
    Decompressor(const uint8_t* data, size_t size) : st(new (std::nothrow) DecodeState()) {
        if (!st) return;
        st->data = data;
        st->size = size;
    }
    ~Decompressor() {
        if (st) jpeg_destroy_decompress(&st->cinfo);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

// A 24-bit picture's block as resident memory: large ones are whole huge pages.
uint64_t PictureBytes(uint64_t width, uint64_t height) {
    const uint64_t bytes = DibStride<uint64_t>(24, width) * height;
    return bytes < pages::kMapFrom ? bytes : pages::MappedLength(size_t(bytes));
}

// Tables and code first touched, in any decode (about a megabyte, and more
// where a host backs its heap with huge pages, as tavrel does); lcms2 and a
// transform, for a CMYK picture or one with a profile (up to 1.2 MB).
constexpr uint64_t kFixedDecodeBytes = uint64_t(4) << 20;
constexpr uint64_t kColourTransformBytes = uint64_t(2) << 20;

// The most memory a decode holds at once, as measured (peak resident growth
// of a process decoding the picture, from 24 x 16 to 16384 x 4096 and
// 65,500 wide, baseline and progressive, grey, colour in five samplings and
// CMYK, with profiles and turned; the model stays above every one):
// - the picture;
// - for a multi-scan file, libjpeg's coefficient buffer, which holds the
//   whole file before the first row comes out: 128 bytes a block of every
//   component;
// - the rows libjpeg upsamples from: about an iMCU row and its context for
//   each component (10 bytes a pixel of width for each unit of vertical
//   sampling, at 65,500 wide), counted as three iMCU rows; and a CMYK
//   picture's rows waiting for their conversion;
// - after the decode, a picture stored turned (EXIF orientation 5 to 8) is
//   copied once to turn it upright; libjpeg's memory is freed by then, but
//   a host that keeps its heap (tavrel does) still holds it;
// - throughout: the APP1 and APP2 segments libjpeg saved, a profile joined
//   from them, lcms2 and the fixed part.
// Not the source bytes, which are the caller's.
uint64_t DecodeBytes(const jpeg_decompress_struct& c, bool multiScan, int orientation) {
    const uint64_t picture = PictureBytes(c.image_width, c.image_height);
    uint64_t decoding = picture;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& comp = c.comp_info[i];
        const uint64_t width = (uint64_t(comp.width_in_blocks) + comp.h_samp_factor) * DCTSIZE;
        decoding += 3 * width * comp.v_samp_factor * DCTSIZE;
    }
    const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    if (cmyk) decoding += uint64_t(kBatchRows) * c.image_width * 4;
    if (multiScan) decoding += AllBlocks(c) * DCTSIZE2 * sizeof(JCOEF);
    const uint64_t turned = orientation >= 5 ? PictureBytes(c.image_height, c.image_width) : 0;

    uint64_t throughout = kFixedDecodeBytes;
    bool profile = false;
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
        throughout += 2 * uint64_t(m->data_length);
        profile = profile || m->marker == JPEG_APP0 + 2;
    }
    if (cmyk || profile) throughout += kColourTransformBytes;
    return decoding + turned + throughout;
}

DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) {
    Decompressor d(data, size);
    if (!d.st) return DecodeResult::OutOfMemory;
    const DecodeResult r = ReadUpToFirstScan(*d.st, out);
    if (r == DecodeResult::Ok) {
        const jpeg_decompress_struct& c = d.st->cinfo;
        out.width = c.image_width;
        out.height = c.image_height;
        out.orientation = FindOrientation(c.marker_list);
        out.decodeBytes = DecodeBytes(c, d.st->multiScan, out.orientation);
    }
    return r;
}

DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    Decompressor d(data, size);
    if (!d.st) return DecodeResult::OutOfMemory;
    return Decode(*d.st, out);
}

// ---- encoder ----

struct EncodeState {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_destination_mgr dest;
    std::jmp_buf jump;
    uint8_t* buffer;  // malloc'd; grows by doubling
    size_t capacity;
    size_t used;
    const uint8_t* top;
    ptrdiff_t rowStep;
    uint32_t width;
    uint32_t height;
    int quality;
};

EncodeState* EncoderOf(j_common_ptr c) { return static_cast<EncodeState*>(c->client_data); }

[[noreturn]] void EncodeErrorExit(j_common_ptr c) { std::longjmp(EncoderOf(c)->jump, 1); }
void EncodeEmitMessage(j_common_ptr, int) {}

void InitDestination(j_compress_ptr c) {
    EncodeState* st = EncoderOf(reinterpret_cast<j_common_ptr>(c));
    // Room for a typical file at once: about a byte per 6 pixels at q90.
    size_t want = size_t(st->width) * st->height / 4 + 16384;
    st->buffer = static_cast<uint8_t*>(std::malloc(want));
    if (!st->buffer) ERREXIT(c, JERR_OUT_OF_MEMORY);
    st->capacity = want;
    c->dest->next_output_byte = st->buffer;
    c->dest->free_in_buffer = want;
}

boolean EmptyOutput(j_compress_ptr c) {
    EncodeState* st = EncoderOf(reinterpret_cast<j_common_ptr>(c));
    size_t bigger = st->capacity * 2;
    void* p = std::realloc(st->buffer, bigger);
    if (!p) ERREXIT(c, JERR_OUT_OF_MEMORY);
    st->buffer = static_cast<uint8_t*>(p);
    c->dest->next_output_byte = st->buffer + st->capacity;
    c->dest->free_in_buffer = bigger - st->capacity;
    st->capacity = bigger;
    return TRUE;
}

void TermDestination(j_compress_ptr c) {
    EncodeState* st = EncoderOf(reinterpret_cast<j_common_ptr>(c));
    st->used = st->capacity - c->dest->free_in_buffer;
}

bool Compress(EncodeState* st) {
    if (setjmp(st->jump)) return false;
    j_compress_ptr c = &st->cinfo;
    RouteMessages(c, st->err, EncodeErrorExit, EncodeEmitMessage, st);
    jpeg_create_compress(c);
    st->dest.init_destination = InitDestination;
    st->dest.empty_output_buffer = EmptyOutput;
    st->dest.term_destination = TermDestination;
    c->dest = &st->dest;
    c->image_width = st->width;
    c->image_height = st->height;
    c->input_components = 3;
    c->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, st->quality, TRUE);
    c->optimize_coding = TRUE;
    // The floating-point transform is the most exact of the three and its
    // rounding leaves about 1 % fewer bytes at the same quality; at 500 x 500
    // its extra cost is a fraction of a millisecond.
    c->dct_method = JDCT_FLOAT;
    // Full-resolution chroma at high quality, where its cost is small next
    // to the luma detail kept; 4:2:0 below.
    int luma = st->quality >= 90 ? 1 : 2;
    c->comp_info[0].h_samp_factor = luma;
    c->comp_info[0].v_samp_factor = luma;
    for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(c, TRUE);
    JSAMPROW rows[16];
    while (c->next_scanline < c->image_height) {
        JDIMENSION y = c->next_scanline;
        JDIMENSION n = c->image_height - y < 16 ? c->image_height - y : 16;
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = const_cast<JSAMPROW>(st->top + ptrdiff_t(y + i) * st->rowStep);
        jpeg_write_scanlines(c, rows, n);
    }
    jpeg_finish_compress(c);
    return true;
}

}  // namespace

bool SniffJpeg(const uint8_t* data, size_t size) {
    return data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

const Loader kJpegLoader = {SniffJpeg, nullptr, LoadHeader, Load};

bool EncodeJpeg(const uint8_t* topRow, ptrdiff_t rowStep, uint32_t width, uint32_t height, int quality,
                std::vector<uint8_t>& out) {
    out.clear();
    if (!topRow || width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return false;
    auto st = std::unique_ptr<EncodeState>(new (std::nothrow) EncodeState());
    if (!st) return false;
    st->top = topRow;
    st->rowStep = rowStep;
    st->width = width;
    st->height = height;
    st->quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    bool ok = Compress(st.get());
    jpeg_destroy_compress(&st->cinfo);
    if (ok) {
        try {
            out.assign(st->buffer, st->buffer + st->used);
        } catch (...) {
            out.clear();
            ok = false;
        }
    }
    std::free(st->buffer);
    return ok;
}

}  // namespace imaging
