#include "platform/board_window.hpp"

#include "platform/board_memory.hpp"

namespace platform {

void wait_until_command_mailbox_free(std::uint16_t segment) {
    while (read_board_byte(segment, CMD_COUNT) != 0) poll_hint();
}

}  // namespace platform
