/*
 * Builds the lines shown for a modifier text: the text itself first, then the English line of each
 * known message found anywhere inside it, so a message with a file name in front is still
 * translated.
 */
#include "util_up/modifier_messages.h"

#include <utility>

#include "util_up/img_converter.h"
#include "util_up/up_file.h"

namespace corvane {

std::vector<std::string> with_english(const std::string& text) {
    static const std::pair<const char*, const char*> english[] = {
        {skin_done_message, "The skin pictures were replaced."},
        {boot_done_message, "The boot picture was replaced."},
        {partition_length_message,
         "The new partition would not be as long as the old one: a picture of the set may have "
         "another size."},
        {true_colour_width_message,
         "Pictures in 565 and 565a must be an even number of pixels wide."},
        {indexed_width_message,
         "Pictures in 2bit must be a multiple of 4 pixels wide, pictures in 4bit an even number of "
         "pixels."},
    };
    std::vector<std::string> lines{text};
    // The English lines follow the table's order, not the order of the messages in the text.
    for (const auto& [own, translated] : english)
        if (text.find(own) != std::string::npos) lines.emplace_back(translated);
    return lines;
}

}  // namespace corvane
