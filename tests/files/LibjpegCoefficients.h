#pragma once

// A JPEG file's coefficients as libjpeg's own entropy decoder gives them: what the
// engine's decoder must give for the same file.

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <jpeglib.h>

#include "render/JpegCoefficients.h"

namespace grel::testing {

namespace libjpeg_detail {
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
inline void jumpOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}
// Quiet, but counting warnings (level -1) as libjpeg's own message handler does.
inline void countWarning(j_common_ptr info, int level)
{
    if (level < 0)
        ++info->err->num_warnings;
}
// Errors end in a jump to error.jump, warnings are counted and kept quiet.
inline void jumpOnErrors(jpeg_decompress_struct& info, ErrorJump& error)
{
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jumpOnError;
    error.manager.emit_message = countWarning;
}
}  // namespace libjpeg_detail

// Nothing when libjpeg fails on the file or warns of damage in it.
inline std::optional<detail::JpegCoefficients> libjpegCoefficients(const std::filesystem::path& file, int kept)
{
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return std::nullopt;
    jpeg_decompress_struct info{};
    libjpeg_detail::ErrorJump error{};
    libjpeg_detail::jumpOnErrors(info, error);
    std::optional<detail::JpegCoefficients> result;
    if (setjmp(error.jump) == 0) {
        jpeg_create_decompress(&info);
        jpeg_stdio_src(&info, in);
        jpeg_save_markers(&info, JPEG_APP0 + 14, 0xffff);
        jpeg_read_header(&info, TRUE);
        jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
        if (error.manager.num_warnings == 0) {
            detail::JpegCoefficients c;
            c.width = int(info.image_width);
            c.height = int(info.image_height);
            c.kept = 8;
            c.storedAsRgb = info.num_components == 3 && info.jpeg_color_space == JCS_RGB;
            for (int i = 0; i < info.num_components; ++i) {
                const jpeg_component_info& from = info.comp_info[i];
                detail::JpegComponent to;
                to.horizontalSampling = from.h_samp_factor;
                to.verticalSampling = from.v_samp_factor;
                to.blocksWide = int(info.MCUs_per_row) * from.h_samp_factor;
                to.blocksHigh = int(info.total_iMCU_rows) * from.v_samp_factor;
                for (int k = 0; k < 64; ++k)
                    to.quantisation[std::size_t(k)] = from.quant_table->quantval[k];
                to.coefficients.assign(std::size_t(to.blocksWide) * to.blocksHigh * 64, 0);
                // libjpeg's arrays hold the blocks that carry picture (width_in_blocks),
                // those of the MCUs past the edges only where the scan is interleaved.
                for (int by = 0; by < int(from.height_in_blocks) && by < to.blocksHigh; ++by) {
                    JBLOCKARRAY row = info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), arrays[i],
                                                                   JDIMENSION(by), 1, FALSE);
                    for (int bx = 0; bx < int(from.width_in_blocks) && bx < to.blocksWide; ++bx)
                        for (int k = 0; k < 64; ++k)
                            to.coefficients[(std::size_t(by) * to.blocksWide + bx) * 64 + std::size_t(k)] =
                                row[0][bx][k];
                }
                c.components.push_back(std::move(to));
            }
            // Folded as the engine's decoder folds them, by the same code.
            result = detail::foldedCoefficients(c, kept);
        }
    }
    jpeg_destroy_decompress(&info);
    std::fclose(in);
    return result;
}

}  // namespace grel::testing
