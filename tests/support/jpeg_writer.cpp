#include "jpeg_writer.h"

#include <cstdlib>

namespace testing_support {

std::vector<uint8_t> EncodeJpegRows(const JpegRecipe& s, const std::function<void(int, uint8_t*)>& row) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(s.width);
    c.image_height = JDIMENSION(s.height);
    c.input_components = s.components;
    c.in_color_space = s.in;
    jpeg_set_defaults(&c);
    if (s.space != JCS_UNKNOWN) jpeg_set_colorspace(&c, s.space);
    if (s.quality) jpeg_set_quality(&c, s.quality, TRUE);
    if (s.lumaSampling) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = s.lumaSampling;
    if (s.adobe) c.write_Adobe_marker = *s.adobe;
    c.restart_interval = s.restartInterval;
    c.arith_code = s.arithmetic;
    if (s.progressive) jpeg_simple_progression(&c);
    if (!s.scans.empty()) {
        c.scan_info = s.scans.data();
        c.num_scans = int(s.scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    if (!s.icc.empty()) jpeg_write_icc_profile(&c, s.icc.data(), unsigned(s.icc.size()));
    for (const JpegMarker& m : s.markers) jpeg_write_marker(&c, m.code, m.payload.data(), unsigned(m.payload.size()));
    std::vector<uint8_t> line(size_t(s.width) * size_t(s.components));
    while (c.next_scanline < c.image_height) {
        row(int(c.next_scanline), line.data());
        JSAMPROW rows = line.data();
        jpeg_write_scanlines(&c, &rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace testing_support
