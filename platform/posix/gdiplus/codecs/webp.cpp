// WebP through libwebp: lossy, lossless, alpha, and the first frame of an
// animation on its canvas. The demuxer indexes the chunks without decoding
// any frame; only frame 1 is decoded, straight into the canvas rows.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/gdiplus/codecs/opened.h"

namespace imaging {

namespace {

// libwebp and its demuxer are loaded on the first WebP, not at every start of
// every host. The header's inline WebPGetFeatures, WebPInitDecoderConfig and
// WebPDemuxPartial call the versioned entry points bound here, with the
// header's ABI versions.
#define TAVREL_WEBP_CALLS(X)                                        \
    X(GetFeaturesInternal, WebPGetFeaturesInternal, 0)              \
    X(InitDecoderConfigInternal, WebPInitDecoderConfigInternal, 0)  \
    X(Decode, WebPDecode, 0)                                        \
    X(FreeDecBuffer, WebPFreeDecBuffer, 0)                          \
    X(INewRGB, WebPINewRGB, 0)                                      \
    X(IUpdate, WebPIUpdate, 0)                                      \
    X(IDecGetRGB, WebPIDecGetRGB, 0)                                \
    X(IDelete, WebPIDelete, 0)                                      \
    X(DemuxInternal, WebPDemuxInternal, 1)                          \
    X(DemuxGetI, WebPDemuxGetI, 1)                                  \
    X(DemuxGetFrame, WebPDemuxGetFrame, 1)                          \
    X(DemuxGetChunk, WebPDemuxGetChunk, 1)                          \
    X(DemuxReleaseIterator, WebPDemuxReleaseIterator, 1)            \
    X(DemuxReleaseChunkIterator, WebPDemuxReleaseChunkIterator, 1)  \
    X(DemuxDelete, WebPDemuxDelete, 1)

struct WebpApi {
    TAVREL_WEBP_CALLS(TAVREL_CALL_SLOT)
};

// Null when either library cannot be loaded: then no WebP decodes.
const WebpApi* Webp() {
    static const CallName kCalls[] = {TAVREL_WEBP_CALLS(TAVREL_CALL_NAME)};
    return OpenOnce<WebpApi>({TAVREL_WEBP_SONAME, TAVREL_WEBPDEMUX_SONAME}, kCalls);
}
bool Loaded() { return Webp() != nullptr; }
const WebpApi& Lib() { return *Webp(); }

struct DemuxDelete {
    void operator()(WebPDemuxer* d) const { Lib().DemuxDelete(d); }
};
struct IDecDelete {
    void operator()(WebPIDecoder* d) const { Lib().IDelete(d); }
};

// One metadata chunk, or an empty span when absent or over the cap.
WebPData Chunk(const WebPDemuxer* demux, const char* fourcc) {
    WebPChunkIterator it;
    WebPData found = {nullptr, 0};
    if (Lib().DemuxGetChunk(demux, fourcc, 1, &it)) {
        if (it.chunk.bytes && it.chunk.size <= limits::kMaxMetadataBytes) found = it.chunk;
        Lib().DemuxReleaseChunkIterator(&it);
    }
    return found;
}

void ReadMetadata(const WebPDemuxer* demux, Picture& out) {
    const uint32_t flags = Lib().DemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) {
        WebPData icc = Chunk(demux, "ICCP");
        if (icc.size) out.iccProfile.assign(icc.bytes, icc.bytes + icc.size);
    }
    if (flags & EXIF_FLAG) {
        WebPData exif = Chunk(demux, "EXIF");
        const uint8_t* p = exif.bytes;
        size_t n = exif.size;
        // Some writers keep the JPEG APP1 prefix.
        if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
            p += 6;
            n -= 6;
        }
        if (n) out.orientation = ReadExifOrientation(p, n);
    }
}

// Decodes one frame bitstream into w x h pixels at `dst`. Returns the rows
// decoded: all of them, or those a cut or damaged stream still gave.
uint32_t DecodeFrame(const uint8_t* frame, size_t size, bool alpha, uint8_t* dst, size_t stride, uint32_t w,
                     uint32_t h, VP8StatusCode& status) {
    const size_t bytes = stride * (h - 1) + size_t(w) * (alpha ? 4 : 3);
    WebPDecoderConfig config;
    if (!Lib().InitDecoderConfigInternal(&config, WEBP_DECODER_ABI_VERSION)) {
        status = VP8_STATUS_INVALID_PARAM;
        return 0;
    }
    config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = dst;
    config.output.u.RGBA.stride = int(stride);
    config.output.u.RGBA.size = bytes;
    status = Lib().Decode(frame, size, &config);
    Lib().FreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OK) return h;
    if (status != VP8_STATUS_NOT_ENOUGH_DATA && status != VP8_STATUS_BITSTREAM_ERROR) return 0;

    // The incremental decoder tells how many rows the data held.
    std::unique_ptr<WebPIDecoder, IDecDelete> idec(
        Lib().INewRGB(alpha ? MODE_BGRA : MODE_BGR, dst, bytes, int(stride)));
    if (!idec) {
        status = VP8_STATUS_OUT_OF_MEMORY;
        return 0;
    }
    Lib().IUpdate(idec.get(), frame, size);
    int lastY = 0, width = 0, height = 0, rowStride = 0;
    if (!Lib().IDecGetRGB(idec.get(), &lastY, &width, &height, &rowStride) || lastY < 0) return 0;
    return uint32_t(lastY) < h ? uint32_t(lastY) : h;
}

uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Of `length` pixels from `start` along a canvas side `side` long, those on it.
uint64_t OnCanvas(uint64_t start, uint64_t length, uint64_t side) {
    return start < side ? std::min(length, side - start) : 0;
}

// Whether an animation's frames cover enough of its canvas: their
// rectangles added up, each clipped to the canvas, a lossy one's no larger
// than its data carries (a lossless one has no such bound), against the
// canvas over kWebpCanvasPerFramePixel. Walks the chunks itself, since the
// demuxer finds a frame by walking its list from the first; stops once
// enough is covered.
bool FramesCover(const uint8_t* data, size_t size, uint32_t canvasW, uint32_t canvasH) {
    const uint64_t canvas = uint64_t(canvasW) * canvasH;
    const uint64_t enough = canvas / limits::kWebpCanvasPerFramePixel + (canvas % limits::kWebpCanvasPerFramePixel != 0);
    uint64_t cover = 0;
    // After "RIFF", its size and "WEBP": chunks of a fourcc, a size and the
    // payload, padded to an even length.
    for (size_t at = 12; at <= size && size - at >= 8 && cover < enough;) {
        const uint64_t length = Le32(data + at + 4);
        const size_t held = size_t(std::min<uint64_t>(length, size - at - 8));
        const uint8_t* p = data + at + 8;
        if (std::memcmp(data + at, "ANMF", 4) == 0 && held >= 16) {
            uint64_t area = OnCanvas(2 * uint64_t(Le24(p)), uint64_t(Le24(p + 6)) + 1, canvasW) *
                            OnCanvas(2 * uint64_t(Le24(p + 3)), uint64_t(Le24(p + 9)) + 1, canvasH);
            // The frame's own chunks: ALPH, then VP8 or VP8L.
            for (size_t in = 16; in <= held && held - in >= 8;) {
                const uint64_t n = Le32(p + in + 4);
                if (std::memcmp(p + in, "VP8 ", 4) == 0) {
                    const uint64_t bytes = std::min<uint64_t>(n, held - in - 8);
                    area = std::min(area, bytes * limits::kWebpLossyPixelsPerByte);
                    break;
                }
                if (n > held - in - 8) break;
                in += 8 + size_t(n) + (n & 1);
            }
            cover += area;
        }
        if (length > size - at - 8) break;
        at += 8 + size_t(length) + (length & 1);
    }
    return cover >= enough;
}

struct FirstFrame {
    uint32_t canvasW = 0, canvasH = 0;
    const uint8_t* bits = nullptr;
    size_t bitsSize = 0;
    int x = 0, y = 0;
    WebPBitstreamFeatures features;
};

// What the decode holds at once. The model: the canvas at 4 bytes a pixel;
// what libwebp holds for the first frame: a lossless one is decoded whole
// into its own ARGB buffer (4 bytes a pixel), a lossy one keeps a few
// macroblock rows and, with alpha, the alpha plane (a byte a pixel) and the
// alpha's lossless decoder's ARGB buffer (4 more, unless its values fit a
// palette); whole 2 MB pages for the large blocks; the demuxer's index of
// the frames; a profile's copy. Measured as the peak RSS a decode adds
// (DecodePicture in a child process, its peak reset first), against the
// model:
//   4096^2 lossy with noisy alpha 145.1 MB (model 149.3), cwebp's 80.8
//   4096^2 lossless with alpha 128.7 (133.3), opaque 112.6
//   4096^2 lossy opaque 48.9 (69.3), an animation of it alike; 1 x 1 0.5 (4.3)
//   the index of 100,000 frames 9.1 MB (model 24.4)
constexpr uint64_t kLosslessBytesPerPixel = 4, kAlphaBytesPerPixel = 5;
constexpr uint64_t kRowBytesPerPixel = 256;
constexpr uint64_t kBytesPerFrame = 256;
constexpr uint64_t kFixedBytes = (uint64_t(4) << 20) + (uint64_t(256) << 10);

uint64_t DecodeBytes(const WebPDemuxer* demux, const FirstFrame& f) {
    const uint64_t frameW = uint64_t(f.features.width), frame = frameW * uint64_t(f.features.height);
    const uint64_t held = f.features.format == 2 ? kLosslessBytesPerPixel * frame
                          : f.features.has_alpha ? kAlphaBytesPerPixel * frame
                                                 : 0;
    const uint64_t icc = Lib().DemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG ? Chunk(demux, "ICCP").size : 0;
    return 4 * uint64_t(f.canvasW) * f.canvasH + held + kRowBytesPerPixel * frameW +
           kBytesPerFrame * Lib().DemuxGetI(demux, WEBP_FF_FRAME_COUNT) + icc + kFixedBytes;
}

// The canvas and the first frame's own header, without decoding it; the
// limits it breaks go to `header`.
DecodeResult ReadFirstFrame(const uint8_t* data, size_t size, WebPDemuxer* demux, FirstFrame& f, Header& header) {
    f.canvasW = Lib().DemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    f.canvasH = Lib().DemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    if (f.canvasW == 0 || f.canvasH == 0) return Refuse(header, limits::Refusal::BadHeader, Claim(f.canvasW, f.canvasH));
    if (const limits::Refusal r = DimensionsRefusal(f.canvasW, f.canvasH); r != limits::Refusal::None)
        return Refuse(header, r, Claim(f.canvasW, f.canvasH));
    // A still picture's frame is its canvas (the demuxer sees to it); an
    // animation's canvas is allocated for frames that may cover little of it.
    const uint64_t canvas = uint64_t(f.canvasW) * f.canvasH;
    if ((Lib().DemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) && canvas > limits::kWebpCanvasPixelsAnyFrames &&
        !FramesCover(data, size, f.canvasW, f.canvasH))
        return Refuse(header, limits::Refusal::Data, Claim(f.canvasW, f.canvasH, size));

    WebPIterator frame;
    if (!Lib().DemuxGetFrame(demux, 1, &frame)) return Refuse(header, limits::Refusal::NoPixelData);
    f.bits = frame.fragment.bytes;
    f.bitsSize = frame.fragment.size;
    f.x = frame.x_offset;
    f.y = frame.y_offset;
    Lib().DemuxReleaseIterator(&frame);
    if (!f.bits || f.bits < data || f.bits > data + size) return Refuse(header, limits::Refusal::NoPixelData);
    if (f.bitsSize > size_t(data + size - f.bits)) f.bitsSize = size_t(data + size - f.bits);

    // The bitstream's own header is what the decoder will follow.
    if (Lib().GetFeaturesInternal(f.bits, f.bitsSize, &f.features, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
        return Refuse(header, limits::Refusal::BadHeader, What("frame header"));
    const uint32_t frameW = uint32_t(f.features.width), frameH = uint32_t(f.features.height);
    if (f.x < 0 || f.y < 0 || f.features.width <= 0 || f.features.height <= 0 ||
        uint64_t(f.x) + frameW > f.canvasW || uint64_t(f.y) + frameH > f.canvasH)
        return Refuse(header, limits::Refusal::BadHeader, What("frame outside its canvas"));
    // Lossy only: on the canvas (what is allocated) against the whole file.
    if (f.features.format == 1 && !DataCouldCarry(canvas, size, limits::kWebpLossyPixelsPerByte))
        return Refuse(header, limits::Refusal::Data, Claim(f.canvasW, f.canvasH, size));
    header.width = f.canvasW;
    header.height = f.canvasH;
    header.decodeBytes = DecodeBytes(demux, f);
    return DecodeResult::Ok;
}

using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDelete>;

DecodeResult OpenDemuxer(const uint8_t* data, size_t size, Demuxer& demux, Refused& why) {
    WebPData input = {data, size};
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    demux.reset(Lib().DemuxInternal(&input, /*allow_partial=*/1, &state, WEBP_DEMUX_ABI_VERSION));
    if (state == WEBP_DEMUX_PARSING_HEADER) return Refuse(why, limits::Refusal::HeaderCut);
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR) return Refuse(why, limits::Refusal::BadHeader);
    return DecodeResult::Ok;
}

DecodeResult ReadCanvas(const uint8_t* data, size_t size, imaging::Header& out) {
    Demuxer demux;
    FirstFrame f;
    DecodeResult r = OpenDemuxer(data, size, demux, out);
    if (r == DecodeResult::Ok) r = ReadFirstFrame(data, size, demux.get(), f, out);
    return r;
}

DecodeResult Decode(const uint8_t* data, size_t size, Picture& out) {
    Demuxer demux;
    FirstFrame f;
    Header header;
    DecodeResult opened = OpenDemuxer(data, size, demux, header);
    if (opened == DecodeResult::Ok) opened = ReadFirstFrame(data, size, demux.get(), f, header);
    if (opened != DecodeResult::Ok) return Pass(header, out, opened);
    const uint32_t canvasW = f.canvasW, canvasH = f.canvasH;
    const uint8_t* bits = f.bits;
    const size_t bitsSize = f.bitsSize;
    const int x = f.x, y = f.y;
    const WebPBitstreamFeatures& features = f.features;
    const uint32_t frameW = uint32_t(features.width), frameH = uint32_t(features.height);

    const bool covers = x == 0 && y == 0 && frameW == canvasW && frameH == canvasH;
    const bool alpha = features.has_alpha || !covers;  // the canvas outside the frame is transparent
    if (!out.Allocate(canvasW, canvasH, alpha ? PixelLayout::Bgra32 : PixelLayout::Bgr24))
        return DecodeResult::OutOfMemory;
    if (!covers) out.BlankAll();

    const int bpp = out.BytesPerPixel();
    uint8_t* dst = out.Row(uint32_t(y)) + size_t(x) * bpp;
    VP8StatusCode status = VP8_STATUS_OK;
    const uint32_t rows = DecodeFrame(bits, bitsSize, alpha, dst, out.stride, frameW, frameH, status);
    DecodeResult result = DecodeResult::Ok;
    if (rows < frameH) {
        if (rows == 0)
            return status == VP8_STATUS_OUT_OF_MEMORY ? DecodeResult::OutOfMemory
                   : status == VP8_STATUS_UNSUPPORTED_FEATURE
                       ? Refuse(out, limits::Refusal::Unsupported, What("WebP feature"))
                       : Refuse(out, limits::Refusal::DamagedData);
        // Rows past the last complete one may hold partial output: blanked
        // below rowsDecoded when the frame is the canvas, else here, inside
        // the frame.
        if (!covers)
            for (uint32_t r = rows; r < frameH; ++r)
                std::memset(out.Row(uint32_t(y) + r) + size_t(x) * bpp, 0x00, size_t(frameW) * bpp);
        result = DecodeResult::Truncated;
    }
    out.rowsDecoded = rows;
    ReadMetadata(demux.get(), out);
    return result;
}

}  // namespace

bool SniffWebp(const uint8_t* data, size_t size) {
    return data && size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

const Loader kWebpLoader = {SniffWebp, Loaded, ReadCanvas, Decode};

}  // namespace imaging
