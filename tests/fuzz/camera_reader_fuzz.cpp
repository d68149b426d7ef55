// Feeds one byte stream from the camera to the reader's receive state in the
// reads the input cuts it into, with receive time-outs (reads of nothing)
// between them, and again in reads as large as the buffer takes: the same
// messages must come out, each whole and valid, and the same bytes must be
// left waiting. A reader whose buffer fills without a message would read
// nothing more and take that for the camera closing the link.
// Input: byte 0 gives how many of the next bytes are the chunking (0-31);
// each of those is a read length (0 is a time-out).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera_link.h"
#include "zrcg.h"

namespace {

using bytes = std::vector<uint8_t>;

struct run {
    struct camera_rx rx;
    std::vector<bytes> messages;
};

void take_messages(run *r)
{
    for (uint16_t len; (len = camera_rx_message(&r->rx)) > 0;) {
        uint16_t announced = 0;
        if (len > r->rx.have || zrcg_parse_head(r->rx.buf, &announced) != 0 || announced != len ||
            len < ZRCG_HEAD_LEN || len > 1052)
            abort();
        r->messages.emplace_back(r->rx.buf, r->rx.buf + len);
        camera_rx_drop(&r->rx, len);
    }
    if (sizeof(r->rx.buf) - r->rx.have < ZRCG_HEAD_LEN)
        abort();
}

// One read: at most n bytes of the stream from pos, as far as the buffer takes.
size_t read_into(run *r, const uint8_t *stream, size_t size, size_t pos, size_t n)
{
    n = std::min({n, size - pos, sizeof(r->rx.buf) - r->rx.have});
    memcpy(r->rx.buf + r->rx.have, stream + pos, n);
    r->rx.have += n;
    take_messages(r);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t cuts = std::min<size_t>(data[0] & 0x1F, size - 1);
    const uint8_t *chunking = data + 1;
    const uint8_t *stream = data + 1 + cuts;
    const size_t stream_len = size - 1 - cuts;

    run cut;
    cut.rx.have = 0;
    size_t pos = 0, round_start = 0;
    for (size_t i = 0; pos < stream_len; i++) {
        size_t want = cuts ? chunking[i % cuts] : stream_len;
        pos += read_into(&cut, stream, stream_len, pos, want);
        // A round of the chunking that was all time-outs is followed by a full read.
        if (cuts && i % cuts == cuts - 1) {
            if (pos == round_start)
                pos += read_into(&cut, stream, stream_len, pos, stream_len);
            round_start = pos;
        }
    }

    run whole;
    whole.rx.have = 0;
    for (size_t at = 0; at < stream_len;)
        at += read_into(&whole, stream, stream_len, at, stream_len);

    if (cut.messages != whole.messages || cut.rx.have != whole.rx.have ||
        memcmp(cut.rx.buf, whole.rx.buf, cut.rx.have) != 0)
        abort();
    return 0;
}
