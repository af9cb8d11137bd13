// GIF through giflib: the first frame only, placed on the logical screen.
// The records are walked one by one and reading stops after the first
// image, so later frames are neither read nor stored. Pixels outside the
// frame are transparent rather than the background colour: a thumbnail
// composes them onto white.
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/gdiplus/codecs/opened.h"

namespace imaging {

namespace {

// giflib is loaded on the first GIF, not at every start of every host.
#define TAVREL_GIFLIB_CALLS(X)                  \
    X(Open, DGifOpen, 0)                        \
    X(GetRecordType, DGifGetRecordType, 0)      \
    X(GetImageDesc, DGifGetImageDesc, 0)        \
    X(GetLine, DGifGetLine, 0)                  \
    X(GetExtension, DGifGetExtension, 0)        \
    X(GetExtensionNext, DGifGetExtensionNext, 0) \
    X(CloseFile, DGifCloseFile, 0)

struct GifApi {
    TAVREL_GIFLIB_CALLS(TAVREL_CALL_SLOT)
};

// Null when the library cannot be loaded: then no GIF decodes.
const GifApi* Giflib() {
    static const CallName kCalls[] = {TAVREL_GIFLIB_CALLS(TAVREL_CALL_NAME)};
    return OpenOnce<GifApi>({TAVREL_GIF_SONAME}, kCalls);
}
bool Loaded() { return Giflib() != nullptr; }
const GifApi& Lib() { return *Giflib(); }

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    bool ranOut;  // a read asked for more than was left
};

int ReadSource(GifFileType* gif, GifByteType* buf, int length) {
    Source& s = *static_cast<Source*>(gif->UserData);
    if (length <= 0) return 0;
    size_t n = s.size - s.pos;
    if (n >= size_t(length)) n = size_t(length);
    else s.ranOut = true;
    std::memcpy(buf, s.data + s.pos, n);
    s.pos += n;
    return int(n);
}

struct GifClose {
    void operator()(GifFileType* g) const {
        int err = 0;
        Lib().CloseFile(g, &err);
    }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

// After the screen is known: a read that ran out is a cut file (giflib does
// not always say so in its error code); anything else is damage.
DecodeResult Failure(const GifFileType* gif, Refused& out) {
    if (gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return DecodeResult::OutOfMemory;
    return static_cast<const Source*>(gif->UserData)->ranOut ? DecodeResult::Truncated
                                                             : Refuse(out, limits::Refusal::DamagedData);
}

// Interlaced frames: four passes, every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
const uint32_t kPassStart[4] = {0, 4, 2, 1}, kPassStep[4] = {8, 8, 4, 2};

// Of a frame's `length` rows (or columns) from `start`, those on a screen
// `screen` long.
uint32_t Visible(uint32_t start, uint32_t length, uint32_t screen) {
    return start < screen ? (length < screen - start ? length : screen - start) : 0;
}

// Rows of the frame decoded before the last of its first `visibleH` is in:
// those, or every row of the passes before the one that ends them.
uint64_t RowsRead(uint32_t frameH, uint32_t visibleH, bool interlaced) {
    if (!interlaced || visibleH == 0) return visibleH;
    uint64_t read = 0, left = visibleH;
    for (int pass = 0; pass < 4 && left > 0; ++pass) {
        auto rowsBelow = [&](uint32_t end) -> uint64_t {
            return end > kPassStart[pass] ? (end - kPassStart[pass] + kPassStep[pass] - 1) / kPassStep[pass] : 0;
        };
        const uint64_t visible = rowsBelow(visibleH);
        left -= visible;
        read += left > 0 ? rowsBelow(frameH) : visible;
    }
    return read;
}

// A file cut before its first image's rows: the screen is known, but
// nothing is drawn on it, so no picture is made.
DecodeResult BlankScreen(uint32_t, uint32_t, Picture&) { return DecodeResult::Truncated; }

DecodeResult DecodeFirstImage(GifFileType* gif, int transparent, Picture& out) {
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) return Refuse(out, limits::Refusal::BadHeader, What("colour table"));
    if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0)
        return Refuse(out, limits::Refusal::BadHeader, What("image descriptor"));

    // Some writers leave the screen empty and size it by the first frame.
    uint32_t w = uint32_t(gif->SWidth), h = uint32_t(gif->SHeight);
    if (gif->SWidth <= 0 || gif->SHeight <= 0) {
        w = uint32_t(d.Left) + uint32_t(d.Width);
        h = uint32_t(d.Top) + uint32_t(d.Height);
    }
    if (!DimensionsAllowed(w, h))
        return Refuse(out, w && h ? DimensionsRefusal(w, h) : limits::Refusal::BadHeader, Claim(w, h));

    const uint32_t left = uint32_t(d.Left), top = uint32_t(d.Top);
    const uint32_t frameW = uint32_t(d.Width), frameH = uint32_t(d.Height);
    const bool covers = left == 0 && top == 0 && frameW >= w && frameH >= h;
    const bool opaque = covers && transparent < 0;
    if (!out.Allocate(w, h, opaque ? PixelLayout::Bgr24 : PixelLayout::Bgra32)) return DecodeResult::OutOfMemory;
    if (!opaque || d.Interlace) out.BlankAll();

    // Indices past the table are black, as most viewers show them.
    uint8_t palette[256][4] = {};
    for (int i = 0; i < 256; ++i) {
        palette[i][3] = 255;
        if (i < map->ColorCount) {
            palette[i][0] = map->Colors[i].Blue;
            palette[i][1] = map->Colors[i].Green;
            palette[i][2] = map->Colors[i].Red;
        }
    }
    if (transparent >= 0) std::memset(palette[transparent], 0, 4);

    const uint32_t visibleW = Visible(left, frameW, w);
    if (frameW == 0 || frameH == 0 || visibleW == 0 || top >= h) return DecodeResult::Ok;
    PixelBuffer line;
    if (!line.Allocate(frameW)) return DecodeResult::OutOfMemory;

    const int bpp = out.BytesPerPixel();
    auto put = [&](uint32_t frameRow) {
        ++out.rowsDecoded;  // an interlaced frame's first pass counts too
        uint8_t* dst = out.Row(top + frameRow) + size_t(left) * bpp;
        const uint8_t* src = line.data();
        if (bpp == 4) {
            for (uint32_t x = 0; x < visibleW; ++x) std::memcpy(dst + 4 * size_t(x), palette[src[x]], 4);
        } else {
            for (uint32_t x = 0; x < visibleW; ++x) std::memcpy(dst + 3 * size_t(x), palette[src[x]], 3);
        }
    };

    if (!d.Interlace) {
        for (uint32_t y = 0; y < frameH; ++y) {
            if (top + y >= h) break;  // the rest lies below the screen
            if (Lib().GetLine(gif, line.data(), int(frameW)) == GIF_ERROR)
                return gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM ? DecodeResult::OutOfMemory : DecodeResult::Truncated;
            put(y);
        }
        return DecodeResult::Ok;
    }

    // Rows below the screen are read and dropped until the last row on the
    // screen is in; the rest of the frame is never decoded.
    const uint32_t visibleH = Visible(top, frameH, h);
    uint32_t shown = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (uint32_t y = kPassStart[pass]; y < frameH && shown < visibleH; y += kPassStep[pass]) {
            // Rows no pass reached stay blank.
            if (Lib().GetLine(gif, line.data(), int(frameW)) == GIF_ERROR)
                return gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM ? DecodeResult::OutOfMemory : DecodeResult::Truncated;
            if (y < visibleH) {
                put(y);
                ++shown;
            }
        }
    }
    return DecodeResult::Ok;
}

// The screen, or the first frame where the screen is empty, and the data
// after the first image descriptor; walks the blocks without giflib.
// What the decode holds at once. The model: the screen at 4 bytes a pixel
// in whole 2 MB pages; one frame row, a byte a pixel; giflib's decoder (its
// LZW tables, 16 KB) and colour tables. Measured as the peak RSS a decode
// adds (DecodePicture in a child process, its peak reset first), against
// the model:
//   4096^2 transparent 64.2 MB (model 68.1), opaque 48.2, interlaced alike
//   16383 x 256 transparent 16.2 (20.1); 1 x 1 0.2 (4.1)
constexpr uint64_t kFixedBytes = (uint64_t(4) << 20) + (uint64_t(128) << 10);

DecodeResult WalkToFirstImage(const uint8_t* data, size_t size, Header& out) {
    if (size < 13) return Refuse(out, limits::Refusal::HeaderCut);
    uint32_t w = uint32_t(data[6] | data[7] << 8), h = uint32_t(data[8] | data[9] << 8);
    size_t at = 13;
    if (data[10] & 0x80) at += 3 * (size_t(2) << (data[10] & 7));
    uint32_t left = 0, top = 0, frameW = 0, frameH = 0;
    bool interlaced = false;
    for (;;) {
        if (at >= size) return Refuse(out, limits::Refusal::NoPixelData);  // cut before any image
        const uint8_t kind = data[at];
        if (kind == 0x2C) {
            if (size - at < 10) return Refuse(out, limits::Refusal::HeaderCut, What("image descriptor"));
            const uint8_t* d = data + at;
            left = uint32_t(d[1] | d[2] << 8);
            top = uint32_t(d[3] | d[4] << 8);
            frameW = uint32_t(d[5] | d[6] << 8);
            frameH = uint32_t(d[7] | d[8] << 8);
            interlaced = d[9] & 0x40;
            if (w == 0 || h == 0) {
                w = left + frameW;
                h = top + frameH;
            }
            at += 10;
            if (d[9] & 0x80) at += 3 * (size_t(2) << (d[9] & 7));
            break;
        }
        // The trailer before any image, a cut, or damage.
        if (kind == 0x3B) return Refuse(out, limits::Refusal::NoPixelData);
        if (kind != 0x21) return Refuse(out, limits::Refusal::BadHeader, What("block before the first image"));
        if (size - at < 2) return Refuse(out, limits::Refusal::NoPixelData);
        at += 2;
        while (at < size && data[at] != 0) at += size_t(data[at]) + 1;
        ++at;
    }
    if (w == 0 || h == 0) return Refuse(out, limits::Refusal::BadHeader, Claim(w, h));
    if (const limits::Refusal r = DimensionsRefusal(w, h); r != limits::Refusal::None)
        return Refuse(out, r, Claim(w, h));
    // The code size byte and at least one data block.
    if (at + 2 > size) return Refuse(out, limits::Refusal::NoPixelData);
    // The whole screen (what is allocated) against every byte from the first
    // image on, later frames included.
    if (!DataCouldCarry(uint64_t(w) * h, size - at, limits::kGifLzwPixelsPerByte))
        return Refuse(out, limits::Refusal::Data, Claim(w, h, size - at));
    // What the frame costs (its pixels decoded, whole rows up to the last row
    // on the screen) against what it shows.
    const uint32_t visibleH = Visible(top, frameH, h);
    const uint64_t shown = uint64_t(Visible(left, frameW, w)) * visibleH;
    const uint64_t decoded = shown ? uint64_t(frameW) * RowsRead(frameH, visibleH, interlaced) : 0;
    if (decoded > limits::kGifFramePixelsAnyScreen && decoded > limits::kGifFramePixelsPerShown * shown)
        return Refuse(out, limits::Refusal::Work, Claim(frameW, frameH));
    out.width = w;
    out.height = h;
    out.decodeBytes = 4 * uint64_t(w) * h + frameW + kFixedBytes;
    return DecodeResult::Ok;
}

DecodeResult Decode(const uint8_t* data, size_t size, Picture& out) {
    Header header;
    const DecodeResult checked = WalkToFirstImage(data, size, header);
    if (checked != DecodeResult::Ok) return Pass(header, out, checked);
    Source source{data, size, 0, false};
    int err = 0;
    Gif gif(Lib().Open(&source, ReadSource, &err));
    if (!gif) {
        if (err == D_GIF_ERR_NOT_ENOUGH_MEM) return DecodeResult::OutOfMemory;
        // Cut inside the global colour table: the screen size is known.
        if (size >= 13) return BlankScreen(uint32_t(data[6] | data[7] << 8), uint32_t(data[8] | data[9] << 8), out);
        return Refuse(out, limits::Refusal::HeaderCut);
    }

    int transparent = -1;  // from the graphic control block before the image
    for (;;) {
        GifRecordType type;
        if (Lib().GetRecordType(gif.get(), &type) == GIF_ERROR) {
            DecodeResult r = Failure(gif.get(), out);
            return r == DecodeResult::Truncated ? BlankScreen(uint32_t(gif->SWidth), uint32_t(gif->SHeight), out)
                                                : r;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (Lib().GetImageDesc(gif.get()) == GIF_ERROR) {
                DecodeResult r = Failure(gif.get(), out);
                return r == DecodeResult::Truncated
                           ? BlankScreen(uint32_t(gif->SWidth), uint32_t(gif->SHeight), out)
                           : r;
            }
            return DecodeFirstImage(gif.get(), transparent, out);
        }
        if (type == TERMINATE_RECORD_TYPE) return Refuse(out, limits::Refusal::NoPixelData);  // no image at all
        if (type != EXTENSION_RECORD_TYPE)
            return Refuse(out, limits::Refusal::BadHeader, What("block before the first image"));

        int code = 0;
        GifByteType* block = nullptr;
        bool failed = Lib().GetExtension(gif.get(), &code, &block) == GIF_ERROR;
        if (!failed && code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
            transparent = (block[1] & 0x01) ? int(block[4]) : -1;
        else if (!failed && code == PLAINTEXT_EXT_FUNC_CODE)
            transparent = -1;  // that control block belonged to the text
        while (!failed && block) failed = Lib().GetExtensionNext(gif.get(), &block) == GIF_ERROR;
        if (failed) {
            DecodeResult r = Failure(gif.get(), out);
            return r == DecodeResult::Truncated ? BlankScreen(uint32_t(gif->SWidth), uint32_t(gif->SHeight), out)
                                                : r;
        }
    }
}

}  // namespace

bool SniffGif(const uint8_t* data, size_t size) {
    return data && size >= 6 && std::memcmp(data, "GIF8", 4) == 0 && (data[4] == '7' || data[4] == '9') &&
           data[5] == 'a';
}

const Loader kGifLoader = {SniffGif, Loaded, WalkToFirstImage, Decode};

}  // namespace imaging
