/*
 * Checks how libubox turns JSON objects into blobmsg attributes and how blobmsg_format_json_indent
 * prints them back. Each test fills a blob_buf from a string or by hand, and format turns the
 * result into a std::string, printing "(null)" when the formatter returns nothing. The cases cover
 * numeric range and type choice, string escapes, rejection of anything but one whole object, the
 * indented layouts, and formatting of a single value, a container or a malformed attribute.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace {

struct BlobBuf {
    blob_buf b{};
    BlobBuf() { EXPECT_EQ(0, blob_buf_init(&b, 0)); }
    ~BlobBuf() { blob_buf_free(&b); }
    blob_attr *first() const { return static_cast<blob_attr *>(blob_data(b.head)); }
};

std::string format(blob_attr *attr, bool list = true, int indent = -1)
{
    // indent -1 gives the compact form. The returned heap string is freed after it is copied.
    char *s = blobmsg_format_json_indent(attr, list, indent);
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

TEST(BlobmsgJson, ValuesMapToBlobmsgTypesAndPrintBack)
{
    struct Case {
        const char *json;
        int type;
        const char *printed;
    };
    const Case cases[] = {
        {R"({"v":1})", BLOBMSG_TYPE_INT32, R"({"v":1})"},
        {R"({"v":-2147483648})", BLOBMSG_TYPE_INT32, R"({"v":-2147483648})"},
        {R"({"v":2147483648})", BLOBMSG_TYPE_INT64, R"({"v":2147483648})"},
        {R"({"v":-2147483649})", BLOBMSG_TYPE_INT64, R"({"v":-2147483649})"},
        {R"({"v":9007199254740993})", BLOBMSG_TYPE_INT64, R"({"v":9007199254740993})"},
        {R"({"v":1.5})", BLOBMSG_TYPE_DOUBLE, R"({"v":1.500000})"},
        {R"({"v":-1e3})", BLOBMSG_TYPE_DOUBLE, R"({"v":-1000.000000})"},
        {R"({"v":true})", BLOBMSG_TYPE_BOOL, R"({"v":true})"},
        {R"({"v":false})", BLOBMSG_TYPE_BOOL, R"({"v":false})"},
        {R"({"v":null})", BLOBMSG_TYPE_UNSPEC, R"({"v":null})"},
        {R"({"v":"h\u00e9"})", BLOBMSG_TYPE_STRING, "{\"v\":\"h\xc3\xa9\"}"},
        {R"({"v":"q\"b\\s\/n\nt\tr\rb\bf\fc\u0001\u001f"})", BLOBMSG_TYPE_STRING,
         R"({"v":"q\"b\\s/n\nt\tr\rb\bf\u000cc\u0001\u001f"})"},
        {R"({"v":[1,"s",[],{},null]})", BLOBMSG_TYPE_ARRAY, R"({"v":[1,"s",[],{},null]})"},
        {R"({"v":{"a":{"b\"":[true,2.25]}}})", BLOBMSG_TYPE_TABLE, R"({"v":{"a":{"b\"":[true,2.250000]}}})"},
        {" { \"v\" : 7 }\n", BLOBMSG_TYPE_INT32, R"({"v":7})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        BlobBuf buf;
        ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, c.json));
        EXPECT_EQ(c.type, blobmsg_type(buf.first()));
        EXPECT_STREQ("v", blobmsg_name(buf.first()));
        EXPECT_EQ(c.printed, format(buf.b.head));
    }
}

TEST(BlobmsgJson, OnlyAWholeObjectIsAppended)
{
    // Non-object values, incomplete objects and trailing text all return false and leave the
    // earlier "keep" member as it was.
    for (const char *json : {"[1,2]", "\"s\"", "1", "null", "true", "", "{", R"({"a":})", R"({"a":1} x)",
                             R"({"a":1}})", R"({"a":1,)"}) {
        SCOPED_TRACE(json);
        BlobBuf buf;
        blobmsg_add_u32(&buf.b, "keep", 1);
        EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, json));
        EXPECT_EQ(R"({"keep":1})", format(buf.b.head));
    }
    BlobBuf buf;
    blobmsg_add_u32(&buf.b, "keep", 1);
    // A valid object adds its members after the ones already in the buffer.
    EXPECT_TRUE(blobmsg_add_json_from_string(&buf.b, R"({"a":"b"})"));
    EXPECT_EQ(R"({"keep":1,"a":"b"})", format(buf.b.head));
}

TEST(BlobmsgJson, IndentedFormPutsOneMemberPerTabIndentedLine)
{
    BlobBuf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, R"({"a":1,"b":[1,{"c":"x"}],"e":{},"f":[]})"));
    // With indent 0, each member goes on its own line with one tab per nesting level, and empty
    // containers stay {} and [].
    EXPECT_EQ("{\n"
              "\t\"a\": 1,\n"
              "\t\"b\": [\n"
              "\t\t1,\n"
              "\t\t{\n"
              "\t\t\t\"c\": \"x\"\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"e\": {},\n"
              "\t\"f\": []\n"
              "}",
              format(buf.b.head, true, 0));
    // With indent 1, every line after the first gets one tab more, closing brace included.
    EXPECT_EQ("{\n\t\t\"a\": 1,\n\t\t\"b\": [\n\t\t\t1,\n\t\t\t{\n\t\t\t\t\"c\": \"x\"\n\t\t\t}\n\t\t],\n"
              "\t\t\"e\": {},\n\t\t\"f\": []\n\t}",
              format(buf.b.head, true, 1));
    EXPECT_EQ(R"({"a":1,"b":[1,{"c":"x"}],"e":{},"f":[]})", format(buf.b.head, true, -1));
    BlobBuf empty;
    EXPECT_EQ("{}", format(empty.b.head, true, 0));
}

TEST(BlobmsgJson, FormatsOneValueOrTheContentsOfAContainer)
{
    BlobBuf buf;
    void *c = blobmsg_open_array(&buf.b, "arr");
    blobmsg_add_u16(&buf.b, nullptr, static_cast<uint16_t>(-2));
    blobmsg_add_u64(&buf.b, nullptr, static_cast<uint64_t>(-5));
    blobmsg_add_double(&buf.b, nullptr, -0.5);
    blobmsg_close_array(&buf.b, c);
    c = blobmsg_open_table(&buf.b, "tab");
    blobmsg_add_string(&buf.b, "s", "\x7f");
    blobmsg_close_table(&buf.b, c);

    blob_attr *arr = buf.first();
    blob_attr *tab = blob_next(arr);
    // A container prints the same with list true or false. The u16 and u64 values print signed, so
    // they come out as -2 and -5.
    EXPECT_EQ("[-2,-5,-0.500000]", format(arr, false));
    EXPECT_EQ("[-2,-5,-0.500000]", format(arr, true));
    EXPECT_EQ("{\"s\":\"\x7f\"}", format(tab, true));
    EXPECT_EQ("{\"s\":\"\x7f\"}", format(tab, false));
    // A single member with list false prints only its value. The 0x7f byte is printed unescaped.
    EXPECT_EQ("\"\x7f\"", format(static_cast<blob_attr *>(blobmsg_data(tab)), false));
    EXPECT_EQ("(null)", format(nullptr));
}

TEST(BlobmsgJson, MalformedInputFormatsToNull)
{
    BlobBuf buf;
    blobmsg_add_u32(&buf.b, "n", 1);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(buf.b.head);
    std::vector<uint8_t> msg(p, p + blob_raw_len(buf.b.head));
    msg[7] = 0x0f; // the int32 now claims three bytes
    blob_attr *head = reinterpret_cast<blob_attr *>(msg.data());
    // Both the head and the broken attribute itself format to null rather than to a partial
    // string.
    EXPECT_EQ("(null)", format(head));
    EXPECT_EQ("(null)", format(static_cast<blob_attr *>(blob_data(head)), false));
}

} // namespace
