// Treats the input as the arguments of a bus message, as a method handler and
// the CLI receive them: parses them against a policy and prints them as JSON.
// Both must stay inside the bytes given and agree on what is well formed.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace {

const blobmsg_policy policy[] = {
    {"id", BLOBMSG_TYPE_INT32},  {"name", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_TABLE},
    {"list", BLOBMSG_TYPE_ARRAY}, {"any", BLOBMSG_TYPE_UNSPEC},  {"n", BLOBMSG_CAST_INT64},
    {"", BLOBMSG_TYPE_UNSPEC},
};
constexpr int n_policy = sizeof(policy) / sizeof(policy[0]);

bool policy_type_fits(const blobmsg_policy &p, int type)
{
    if (p.type == BLOBMSG_TYPE_UNSPEC)
        return true;
    if (p.type == BLOBMSG_CAST_INT64)
        return type >= BLOBMSG_TYPE_INT64 && type <= BLOBMSG_TYPE_INT8;
    return type == p.type;
}

// Every stored attribute lies inside the message, is well formed and is what its policy asked for.
void check_matches(blob_attr *const *tb, const uint8_t *msg, size_t size)
{
    for (int i = 0; i < n_policy; i++) {
        if (!tb[i])
            continue;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(tb[i]);
        if (at < msg || at >= msg + size || !blobmsg_check_attr_len(tb[i], true, size - size_t(at - msg)))
            abort();
        if (!policy_type_fits(policy[i], blobmsg_type(tb[i])) || strcmp(blobmsg_name(tb[i]), policy[i].name) != 0)
            abort();
        char *json = blobmsg_format_json(tb[i], false);
        if (!json)
            abort();
        free(json);
    }
}

// The arguments wrapped in a container whose length is the input's, checked to fit first.
bool format_container(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> msg(sizeof(blob_attr) + size);
    blob_store_be32(msg.data(), static_cast<uint32_t>(msg.size()));
    if (size)
        memcpy(msg.data() + sizeof(blob_attr), data, size);
    blob_attr *head = reinterpret_cast<blob_attr *>(msg.data());
    char *compact = blobmsg_format_json(head, true);
    char *indented = blobmsg_format_json_indent(head, true, 0);
    if (!compact != !indented)
        abort();
    free(compact);
    free(indented);
    return compact != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > BLOB_ATTR_LEN_MASK - sizeof(blob_attr))
        return 0;
    std::vector<uint8_t> msg(data, data + size);
    blob_attr *tb[n_policy];
    const int ret = blobmsg_parse(policy, n_policy, tb, msg.data(), static_cast<unsigned int>(size));
    if (size == 0 ? ret != -EINVAL : ret != 0 && ret != -1)
        abort();
    if (ret == 0)
        check_matches(tb, msg.data(), size);
    else
        for (blob_attr *attr : tb)
            if (attr)
                abort();
    if (format_container(data, size) != (ret == 0 || size == 0))
        abort();
    return 0;
}
