/*
 * Pins down libubox blob and blobmsg behaviour the host bus code relies on. Attributes are built
 * into a blob_buf and compared with hand-written big-endian bytes. Values are read back through
 * blob_for_each_attr and describe, and parsing is checked with blob_parse and blobmsg_parse.
 * Malformed messages are made by flipping bytes in an exactly sized copy of sample_message, with
 * parse_exact running the parse, so each bad length or missing NUL must fail the parse without
 * reading past the buffer and must leave the result table empty.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *s)
{
    Bytes out;
    unsigned int v;
    int n;
    // %2x takes at most two hex digits after optional whitespace, and %n records how far to
    // advance. Parsing stops at the end of the string or at the first non-hex character.
    while (sscanf(s, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<uint8_t>(v));
        s += n;
    }
    return out;
}

// The whole attribute, header included, cut at its unpadded length.
Bytes attr_bytes(const blob_attr *attr)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(attr);
    return Bytes(p, p + blob_raw_len(attr));
}

// Only the data after the 4-byte header, blob_len bytes long.
Bytes payload_bytes(const blob_attr *attr)
{
    const uint8_t *p = static_cast<const uint8_t *>(blob_data(attr));
    return Bytes(p, p + blob_len(attr));
}

// Owns a blob_buf: initialised with the given id and freed when the scope ends.
struct BlobBuf {
    blob_buf b{};
    explicit BlobBuf(int id = 0) { EXPECT_EQ(0, blob_buf_init(&b, id)); }
    ~BlobBuf() { blob_buf_free(&b); }
};

// "type:value" of a matched attribute, so parse expectations read as a table.
std::string describe(const blob_attr *attr)
{
    if (!attr)
        return "-";
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT8:
        // blobmsg_cast_s64 sign-extends each width, so a u8 holding 255 prints as -1.
        return "i8:" + std::to_string(blobmsg_cast_s64(attr));
    case BLOBMSG_TYPE_INT16:
        return "i16:" + std::to_string(blobmsg_cast_s64(attr));
    case BLOBMSG_TYPE_INT32:
        return "i32:" + std::to_string(blobmsg_cast_s64(attr));
    case BLOBMSG_TYPE_INT64:
        return "i64:" + std::to_string(blobmsg_cast_s64(attr));
    case BLOBMSG_TYPE_STRING:
        return std::string("str:") + blobmsg_get_string(attr);
    case BLOBMSG_TYPE_DOUBLE:
        return "dbl:" + std::to_string(blobmsg_get_double(attr));
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY: {
        const blob_attr *pos;
        size_t rem;
        int n = 0;
        // Counts the direct members only; nested containers count as one member each.
        blobmsg_for_each_attr(pos, attr, rem) n++;
        return (blobmsg_type(attr) == BLOBMSG_TYPE_TABLE ? "tab:" : "arr:") + std::to_string(n);
    }
    default:
        return "type" + std::to_string(blobmsg_type(attr));
    }
}

TEST(Blob, AttributesHaveTheWireLayout)
{
    struct Case {
        const char *what;
        std::function<void(blob_buf *)> build;
        const char *bytes;
    };
    // Header words are big-endian: 0x80 marks a blobmsg attribute, the low bits of the first byte
    // give the type, and the last three bytes give the unpadded length. "type" with a u32: 4
    // header + 2 name length + "type\0" padded to 8 + 4 value = 16 = 0x10.
    const Case cases[] = {
        {"int32 named type", [](blob_buf *b) { blobmsg_add_u32(b, "type", 1); },
         "85 00 00 10  00 04 74 79 70 65 00 00  00 00 00 01"},
        {"string padded to 4", [](blob_buf *b) { blobmsg_add_string(b, "s", "ab"); },
         "83 00 00 0b  00 01 73 00  61 62 00 00"},
        {"unnamed bool", [](blob_buf *b) { blobmsg_add_u8(b, nullptr, 1); },
         "87 00 00 09  00 00 00 00  01 00 00 00"},
        {"int16", [](blob_buf *b) { blobmsg_add_u16(b, "n", 0x1234); },
         "86 00 00 0a  00 01 6e 00  12 34 00 00"},
        {"int64", [](blob_buf *b) { blobmsg_add_u64(b, "big", 0x0102030405060708ull); },
         "84 00 00 14  00 03 62 69 67 00 00 00  01 02 03 04 05 06 07 08"},
        {"double", [](blob_buf *b) { blobmsg_add_double(b, "d", 1.0); },
         "88 00 00 10  00 01 64 00  3f f0 00 00 00 00 00 00"},
        {"table",
         [](blob_buf *b) {
             void *c = blobmsg_open_table(b, "t");
             blobmsg_add_u8(b, "b", 1);
             blobmsg_close_table(b, c);
         },
         "82 00 00 14  00 01 74 00  87 00 00 09 00 01 62 00 01 00 00 00"},
        {"array",
         [](blob_buf *b) {
             void *c = blobmsg_open_array(b, "a");
             blobmsg_add_u32(b, nullptr, 7);
             blobmsg_close_array(b, c);
         },
         "81 00 00 14  00 01 61 00  85 00 00 0c 00 00 00 00 00 00 00 07"},
        {"plain u32", [](blob_buf *b) { blob_put_u32(b, 3, 0xdeadbeef); }, "03 00 00 08  de ad be ef"},
        {"plain string", [](blob_buf *b) { blob_put_string(b, 2, "hi"); }, "02 00 00 07  68 69 00 00"},
        {"plain nest",
         [](blob_buf *b) {
             void *c = blob_nest_start(b, 1);
             blob_put_u8(b, 2, 5);
             blob_nest_end(b, c);
         },
         "01 00 00 0c  02 00 00 05 05 00 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BlobBuf buf;
        c.build(&buf.b);
        // The buffer's head is itself an attribute with id 0 whose length covers the padded body:
        // the 12 bytes listed for "ab" give a head length of 16, while that attribute's own length
        // is 0x0b.
        Bytes want = hex("00 00 00 00");
        want[3] = static_cast<uint8_t>(4 + hex(c.bytes).size());
        Bytes body = hex(c.bytes);
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(want, attr_bytes(buf.b.head));
    }
}

TEST(Blob, ValuesReadBackWithTheirWidthAndSign)
{
    BlobBuf buf;
    blobmsg_add_u8(&buf.b, "i8", static_cast<uint8_t>(-1));
    blobmsg_add_u16(&buf.b, "i16", static_cast<uint16_t>(-300));
    blobmsg_add_u32(&buf.b, "i32", static_cast<uint32_t>(INT32_MIN));
    blobmsg_add_u64(&buf.b, "i64", static_cast<uint64_t>(INT64_MIN + 1));
    blobmsg_add_double(&buf.b, "dbl", -0.25);
    blobmsg_add_string(&buf.b, "str", "h\xc3\xa9llo");
    blob_put_int16(&buf.b, 5, -2);
    blob_put_u64(&buf.b, 6, 0x8000000000000001ull);

    std::vector<std::string> got;
    const blob_attr *pos;
    unsigned int rem;
    blob_for_each_attr(pos, buf.b.head, rem)
    {
        // blobmsg attributes are told apart by the extended bit; plain ones are told apart by id,
        // 5 for the int16 and 6 for the u64.
        if (blob_is_extended(pos))
            got.push_back(std::string(blobmsg_name(pos)) + "=" + describe(pos));
        else if (blob_id(pos) == 5)
            got.push_back("plain16=" + std::to_string(blob_get_int16(pos)));
        else
            got.push_back("plain64=" + std::to_string(blob_get_u64(pos)));
    }
    // blob_get_int16 reads signed, while blob_get_u64 reads unsigned, so 0x8000000000000001 prints
    // as 9223372036854775809.
    const std::vector<std::string> want = {
        "i8=i8:-1", "i16=i16:-300", "i32=i32:-2147483648", "i64=i64:-9223372036854775807",
        "dbl=dbl:-0.250000", "str=str:h\xc3\xa9llo", "plain16=-2", "plain64=9223372036854775809",
    };
    EXPECT_EQ(want, got);
}

TEST(Blob, NestedContainersSurviveBufferGrowth)
{
    BlobBuf buf;
    const std::string big(100, 'x');
    // Three containers stay open while over 60 KB is written into them, so the buffer must grow
    // with the cookies still pending.
    void *outer = blobmsg_open_table(&buf.b, "outer");
    void *list = blobmsg_open_array(&buf.b, "list");
    void *plain = blob_nest_start(&buf.b, BLOBMSG_TYPE_UNSPEC);
    // Each plain string is 101 bytes with its NUL, 105 with the header, padded to 108.
    for (int i = 0; i < 100; i++)
        blob_put_string(&buf.b, 1, big.c_str());
    blob_nest_end(&buf.b, plain);
    for (int i = 0; i < 500; i++)
        blobmsg_add_string(&buf.b, nullptr, big.c_str());
    blobmsg_close_array(&buf.b, list);
    blobmsg_add_u32(&buf.b, "after", 7);
    blobmsg_close_table(&buf.b, outer);
    blobmsg_add_u32(&buf.b, "tail", 9);

    static const blobmsg_policy top_policy[] = {{"outer", BLOBMSG_TYPE_TABLE}, {"tail", BLOBMSG_TYPE_INT32}};
    static const blobmsg_policy outer_policy[] = {{"list", BLOBMSG_TYPE_ARRAY}, {"after", BLOBMSG_TYPE_INT32}};
    blob_attr *top[2], *in[2];
    ASSERT_EQ(0, blobmsg_parse(top_policy, 2, top, blob_data(buf.b.head), blob_len(buf.b.head)));
    ASSERT_EQ("i32:9", describe(top[1]));
    ASSERT_EQ(0, blobmsg_parse(outer_policy, 2, in, blobmsg_data(top[0]), blobmsg_data_len(top[0])));
    EXPECT_EQ("i32:7", describe(in[1]));

    const blob_attr *first = static_cast<const blob_attr *>(blobmsg_data(in[0]));
    // 100 padded strings of 108 bytes plus the nest's 4-byte header.
    EXPECT_EQ(100u * 108 + 4, blob_raw_len(first));
    int strings = 0;
    const blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, in[0], rem)
    {
        if (blobmsg_type(pos) == BLOBMSG_TYPE_STRING && blobmsg_get_string(pos) == big)
            strings++;
    }
    EXPECT_EQ(500, strings);
    // The "tail" u32 takes 4 header + "tail\0" padded to 8 + 4 value = 16 bytes after the padded
    // outer table.
    EXPECT_EQ(4 + blob_pad_len(top[0]) + 16, blob_raw_len(buf.b.head));
}

TEST(Blob, ReinitKeepsMemoryAndMemdupCopiesOneAttribute)
{
    BlobBuf buf;
    blobmsg_add_string(&buf.b, "k", "value");
    const blob_attr *attr = static_cast<const blob_attr *>(blob_data(buf.b.head));
    // blob_memdup copies one attribute to the heap; the copy is released with free.
    blob_attr *copy = blob_memdup(const_cast<blob_attr *>(attr));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(attr_bytes(attr), attr_bytes(copy));
    void *mem = buf.b.buf;

    // Re-initialising keeps the same memory but empties the head and gives it the new id 3.
    ASSERT_EQ(0, blob_buf_init(&buf.b, 3));
    EXPECT_EQ(mem, buf.b.buf);
    EXPECT_EQ(hex("03 00 00 04"), attr_bytes(buf.b.head));
    // The copy must be taken before the re-init, which overwrites the original.
    EXPECT_STREQ("value", blobmsg_get_string(copy));
    free(copy);
}

TEST(Blob, IterationStopsAtALengthThatDoesNotFit)
{
    // Container: one good attribute, then one whose length field is corrupt.
    for (const char *bad : {"02 00 01 00", "02 00 00 02", "02 00 00 00"}) {
        SCOPED_TRACE(bad);
        // A 20-byte container holding one 8-byte attribute with id 1.
        Bytes msg = hex("00 00 00 14  01 00 00 08 00 00 00 01");
        Bytes tail = hex(bad);
        msg.insert(msg.end(), tail.begin(), tail.end());
        // Zero fill up to the container's length, so only the bad header's own length decides
        // where iteration stops.
        msg.resize(0x14, 0);
        const blob_attr *pos;
        int rem;
        int seen = 0;
        // Lengths of 0x100 run past the 8 bytes left, while 2 and 0 are below the 4-byte header;
        // each stops iteration after the good attribute.
        blob_for_each_attr(pos, reinterpret_cast<const blob_attr *>(msg.data()), rem) seen++;
        EXPECT_EQ(1, seen);
    }
}

TEST(Blob, CheckTypeAcceptsOnlyFittingPayloads)
{
    struct Case {
        int type;
        const char *data;
        unsigned int len;
        bool ok;
    };
    // Integer types need their exact width, and a double needs 8 bytes. A string needs a length
    // above zero with a NUL as its last byte: "ab" passes with length 3 but not 2. Binary accepts
    // any length, and ids outside the known types fail.
    const Case cases[] = {
        {BLOB_ATTR_INT8, "\1", 1, true},      {BLOB_ATTR_INT8, "\1\2", 2, false},
        {BLOB_ATTR_INT16, "\1\2", 2, true},   {BLOB_ATTR_INT32, "\1\2\3", 3, false},
        {BLOB_ATTR_INT32, "\1\2\3\4", 4, true}, {BLOB_ATTR_INT64, "12345678", 8, true},
        {BLOB_ATTR_DOUBLE, "1234", 4, false}, {BLOB_ATTR_STRING, "ab", 3, true},
        {BLOB_ATTR_STRING, "ab", 2, false},   {BLOB_ATTR_STRING, "", 0, false},
        {BLOB_ATTR_BINARY, "", 0, true},      {BLOB_ATTR_LAST, "", 0, false},
        {-1, "", 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.ok, blob_check_type(c.data, c.len, c.type)) << c.type << "/" << c.len;
}

bool first_byte_even(const blob_attr_info *, blob_attr *attr)
{
    // Used as the validate callback: it accepts only payloads whose first byte is even.
    return (blob_get_u8(attr) & 1) == 0;
}

TEST(Blob, ParseStoresTheFirstAttributeThatMeetsItsInfo)
{
    enum { A_U32 = 1, A_STR, A_BIN, A_MAX };
    blob_attr_info info[A_MAX] = {};
    info[A_U32] = {BLOB_ATTR_INT32, 0, 0, nullptr};
    info[A_STR] = {BLOB_ATTR_STRING, 0, 4, nullptr};
    info[A_BIN] = {BLOB_ATTR_BINARY, 2, 0, first_byte_even};

    BlobBuf buf;
    // Entries are checked in order, and the first one passing its id's type, length and validate
    // rules is stored: 2 for A_U32, "ok" for A_STR, and "\4\0" for A_BIN.
    blob_put_u16(&buf.b, A_U32, 1);         // wrong width
    blob_put_u32(&buf.b, A_U32, 2);
    blob_put_u32(&buf.b, A_U32, 3);         // duplicate
    blob_put_string(&buf.b, A_STR, "long"); // 5 bytes > maxlen
    blob_put_string(&buf.b, A_STR, "ok");
    blob_put(&buf.b, A_BIN, "\2", 1);       // < minlen
    blob_put(&buf.b, A_BIN, "\3\0", 2);     // fails validate
    blob_put(&buf.b, A_BIN, "\4\0", 2);
    blob_put_u32(&buf.b, 9, 0);             // id beyond max

    blob_attr *tb[A_MAX];
    // The return counts filled slots; id 0 never appears, and id 9 is beyond A_MAX and ignored.
    EXPECT_EQ(3, blob_parse(buf.b.head, tb, info, A_MAX));
    EXPECT_EQ(nullptr, tb[0]);
    ASSERT_NE(nullptr, tb[A_U32]);
    EXPECT_EQ(2u, blob_get_u32(tb[A_U32]));
    ASSERT_NE(nullptr, tb[A_STR]);
    EXPECT_STREQ("ok", blob_get_string(tb[A_STR]));
    ASSERT_NE(nullptr, tb[A_BIN]);
    EXPECT_EQ(4, blob_get_u8(tb[A_BIN]));

    // Without info, the first attribute of each id is taken unchecked, so A_U32 holds the 2-byte
    // u16.
    EXPECT_EQ(3, blob_parse(buf.b.head, tb, nullptr, A_MAX));
    EXPECT_EQ(2u, blob_len(tb[A_U32]));
}

enum { P_NUM, P_STR, P_ANY, P_WIDE, P_TAB, P_EMPTY, P_COUNT };
// P_WIDE accepts any integer width, P_ANY accepts any type, and P_EMPTY's empty name matches no
// attribute in these cases.
const blobmsg_policy parse_policy[P_COUNT] = {
    {"num", BLOBMSG_TYPE_INT32},  {"str", BLOBMSG_TYPE_STRING}, {"any", BLOBMSG_TYPE_UNSPEC},
    {"wide", BLOBMSG_CAST_INT64}, {"tab", BLOBMSG_TYPE_TABLE},  {"", BLOBMSG_TYPE_INT32},
};

// Members are u32 values named m0, m1, ... holding their own index.
void add_table(blob_buf *b, const char *name, int members)
{
    void *c = blobmsg_open_table(b, name);
    for (int i = 0; i < members; i++)
        blobmsg_add_u32(b, ("m" + std::to_string(i)).c_str(), static_cast<uint32_t>(i));
    blobmsg_close_table(b, c);
}

TEST(Blobmsg, ParseMatchesNameAndType)
{
    struct Case {
        const char *what;
        std::function<void(blob_buf *)> build;
        std::vector<std::string> want;
    };
    // Names must match exactly and types must fit the policy. Among duplicates, the first one of a
    // fitting type wins, so "num" as a string followed by "num" as a u32 yields 3. Unnamed and
    // plain attributes are never matched.
    const Case cases[] = {
        {"every field",
         [](blob_buf *b) {
             blobmsg_add_u32(b, "num", 5);
             blobmsg_add_string(b, "str", "x");
             blobmsg_add_double(b, "any", 1.5);
             blobmsg_add_u8(b, "wide", static_cast<uint8_t>(-1));
             add_table(b, "tab", 2);
         },
         {"i32:5", "str:x", "dbl:1.500000", "i8:-1", "tab:2", "-"}},
        {"missing fields", [](blob_buf *b) { blobmsg_add_u32(b, "other", 1); },
         {"-", "-", "-", "-", "-", "-"}},
        {"wrong types",
         [](blob_buf *b) {
             blobmsg_add_string(b, "num", "5");
             blobmsg_add_u32(b, "str", 1);
             blobmsg_add_string(b, "wide", "7");
             void *c = blobmsg_open_array(b, "tab");
             blobmsg_close_array(b, c);
         },
         {"-", "-", "-", "-", "-", "-"}},
        {"no double for a cast", [](blob_buf *b) { blobmsg_add_double(b, "wide", 2.0); },
         {"-", "-", "-", "-", "-", "-"}},
        {"cast from int16", [](blob_buf *b) { blobmsg_add_u16(b, "wide", static_cast<uint16_t>(-300)); },
         {"-", "-", "-", "i16:-300", "-", "-"}},
        {"cast from int32", [](blob_buf *b) { blobmsg_add_u32(b, "wide", 70000); },
         {"-", "-", "-", "i32:70000", "-", "-"}},
        {"cast from int64", [](blob_buf *b) { blobmsg_add_u64(b, "wide", 1ull << 40); },
         {"-", "-", "-", "i64:1099511627776", "-", "-"}},
        {"unspec takes any type",
         [](blob_buf *b) {
             void *c = blobmsg_open_array(b, "any");
             blobmsg_close_array(b, c);
         },
         {"-", "-", "arr:0", "-", "-", "-"}},
        {"first duplicate wins",
         [](blob_buf *b) {
             blobmsg_add_u32(b, "num", 1);
             blobmsg_add_u32(b, "num", 2);
             blobmsg_add_string(b, "any", "a");
             blobmsg_add_u32(b, "any", 3);
         },
         {"i32:1", "-", "str:a", "-", "-", "-"}},
        {"first of the right type wins",
         [](blob_buf *b) {
             blobmsg_add_string(b, "num", "1");
             blobmsg_add_u32(b, "num", 3);
         },
         {"i32:3", "-", "-", "-", "-", "-"}},
        {"unnamed skipped",
         [](blob_buf *b) {
             blobmsg_add_u32(b, nullptr, 7);
             blob_put_u32(b, BLOBMSG_TYPE_INT32, 8);
             blobmsg_add_u32(b, "numb", 9);
             blobmsg_add_u32(b, "nu", 9);
         },
         {"-", "-", "-", "-", "-", "-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BlobBuf buf;
        c.build(&buf.b);
        blob_attr *tb[P_COUNT];
        // A message whose attributes are all well formed parses with 0 even when no field matches.
        ASSERT_EQ(0, blobmsg_parse(parse_policy, P_COUNT, tb, blob_data(buf.b.head), blob_len(buf.b.head)));
        std::vector<std::string> got;
        for (blob_attr *attr : tb)
            got.push_back(describe(attr));
        EXPECT_EQ(c.want, got);
    }
}

// Takes the table by reference to an array so the range loop covers all P_COUNT slots.
void expect_cleared(blob_attr *const (&tb)[P_COUNT])
{
    for (blob_attr *attr : tb)
        EXPECT_EQ(nullptr, attr);
}

TEST(Blobmsg, ParseWithoutDataIsInvalid)
{
    uint8_t byte = 0;
    blob_attr *tb[P_COUNT];
    for (void *data : {static_cast<void *>(nullptr), static_cast<void *>(&byte)}) {
        // The slots are filled with non-null pointers first, to show that the failing parse clears
        // them.
        std::fill(std::begin(tb), std::end(tb), reinterpret_cast<blob_attr *>(&byte));
        // Null data with a length, and data with length 0, both return -EINVAL.
        EXPECT_EQ(-EINVAL, blobmsg_parse(parse_policy, P_COUNT, tb, data, data ? 0 : 16));
        expect_cleared(tb);
    }
}

// "num": 5 then "str": "x", then a table "tab" holding "m0": 0.
Bytes sample_message()
{
    BlobBuf buf;
    blobmsg_add_u32(&buf.b, "num", 5);
    blobmsg_add_string(&buf.b, "str", "x");
    add_table(&buf.b, "tab", 1);
    return payload_bytes(buf.b.head);
}

// msg is an exactly sized heap buffer, so a read past its end trips the sanitizer.
int parse_exact(Bytes &msg, blob_attr *(&tb)[P_COUNT])
{
    // Cleared first so that a slot left untouched by a failing parse still reads as null.
    std::fill(std::begin(tb), std::end(tb), nullptr);
    return blobmsg_parse(parse_policy, P_COUNT, tb, msg.data(), static_cast<unsigned int>(msg.size()));
}

TEST(Blobmsg, ParseRejectsMalformedAttributes)
{
    // Offsets: "num" at 0 (16 bytes), "str" at 16 (16 bytes), "tab" at 32, its "m0" at 44.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> corrupt;
    };
    // Each case breaks one rule: m[3] and m[1] are the length bytes of "num", m[4] is the high
    // byte of its name length, m[9] is the NUL after "num", m[29] is the NUL after "x", and m[47]
    // is the length byte of "m0", where 0x20 runs past the 28-byte table. Setting m[3] to 0x0f
    // leaves 3 data bytes after the 8-byte name part.
    const Case cases[] = {
        {"length below the header", [](Bytes &m) { m[3] = 2; }},
        {"length past the end", [](Bytes &m) { m[3] = 0x40; }},
        {"length past the end in high bits", [](Bytes &m) { m[1] = 0x10; }},
        {"name length past the payload", [](Bytes &m) { m[4] = 0x01; }},
        {"name without NUL", [](Bytes &m) { m[9] = 'x'; }},
        {"int32 of three bytes", [](Bytes &m) { m[3] = 0x0f; }},
        {"string without NUL", [](Bytes &m) { m[29] = 'y'; }},
        {"unknown type", [](Bytes &m) { m[0] = 0x89; }},
        {"table member past the table", [](Bytes &m) { m[47] = 0x20; }},
        {"unnamed table member",
         [](Bytes &m) {
             BlobBuf buf;
             void *c = blobmsg_open_table(&buf.b, "tab");
             blobmsg_add_u32(&buf.b, nullptr, 1);
             blobmsg_close_table(&buf.b, c);
             m = payload_bytes(buf.b.head);
         }},
        {"trailing bytes", [](Bytes &m) { m.insert(m.end(), {0, 0}); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes msg = sample_message();
        // The 60 bytes are 16 for "num", 16 for "str" padded from 14, and 28 for the table.
        ASSERT_EQ(60u, msg.size());
        c.corrupt(msg);
        // Shrinking makes the capacity match the new size, so the sanitizer sees the real end.
        msg.shrink_to_fit();
        blob_attr *tb[P_COUNT];
        EXPECT_EQ(-1, parse_exact(msg, tb));
        expect_cleared(tb);
    }
}

TEST(Blobmsg, ParseOfATruncatedMessageFailsUnlessCutBetweenAttributes)
{
    const Bytes msg = sample_message();
    for (size_t cut = 1; cut < msg.size(); cut++) {
        blob_attr *tb[P_COUNT];
        // Only cuts at attribute boundaries leave whole attributes. Any other cut fails the whole
        // parse, so even "num", which precedes the cut, is not returned.
        const bool between = cut == 16 || cut == 32;
        Bytes part(msg.begin(), msg.begin() + static_cast<long>(cut));
        EXPECT_EQ(between ? 0 : -1, parse_exact(part, tb)) << cut;
        EXPECT_EQ(between ? "i32:5" : "-", describe(tb[P_NUM])) << cut;
    }
}

TEST(Blobmsg, DeepNestingIsRejectedNotRecursedInto)
{
    for (int depth : {60, 200}) {
        BlobBuf buf;
        std::vector<void *> cookies;
        for (int i = 0; i < depth; i++)
            cookies.push_back(blobmsg_open_table(&buf.b, "t"));
        for (auto it = cookies.rbegin(); it != cookies.rend(); ++it)
            blobmsg_close_table(&buf.b, *it);
        blob_attr *tb[P_COUNT];
        Bytes msg = payload_bytes(buf.b.head);
        // Nesting 60 tables deep parses, while 200 is rejected with -1.
        EXPECT_EQ(depth < 64 ? 0 : -1, parse_exact(msg, tb)) << depth;
    }
}

TEST(Blobmsg, CheckAttrRequiresANameOnlyWhenAsked)
{
    BlobBuf buf;
    blobmsg_add_u32(&buf.b, nullptr, 1);
    blobmsg_add_u32(&buf.b, "n", 1);
    blob_put_u32(&buf.b, BLOBMSG_TYPE_INT32, 1);
    std::vector<std::string> got;
    const blob_attr *pos;
    unsigned int rem;
    blob_for_each_attr(pos, buf.b.head, rem)
    {
        // Each attribute yields three digits: the check without a name, the check with a name
        // required, and the length check with one byte less than the attribute.
        got.push_back(std::to_string(blobmsg_check_attr(pos, false)) + std::to_string(blobmsg_check_attr(pos, true)) +
                      std::to_string(blobmsg_check_attr_len(pos, false, blob_raw_len(pos) - 1)));
    }
    // The unnamed blobmsg u32 fails only when a name is required. The plain u32 passes without a
    // name. The shortened length fails for all three.
    EXPECT_EQ((std::vector<std::string>{"100", "110", "100"}), got);
}

} // namespace
