// Product code is C++ and includes <libubus.h> first; this file is written the
// way a relay declares its methods, so a field order or linkage mistake in the
// header fails the build here.
#include <libubus.h>

#include <string>

#include <gtest/gtest.h>

namespace {

enum { SET_CHANNEL, SET_NAME, __SET_MAX };
const struct blobmsg_policy set_policy[__SET_MAX] = {
	{ .name = "channel", .type = BLOBMSG_TYPE_INT32 },
	{ .name = "name", .type = BLOBMSG_TYPE_STRING },
};

int handle_set(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
	       const char *, struct blob_attr *)
{
	return UBUS_STATUS_OK;
}

const struct ubus_method radio_methods[] = {
	UBUS_METHOD("set", handle_set, set_policy),
	UBUS_METHOD_NOARG("status", handle_set),
};

struct ubus_object_type radio_type = UBUS_OBJECT_TYPE("radio", radio_methods);

// Objects are filled field by field: designated initializers that leave out
// the object's private fields do not compile warning-free against every
// version of the bus headers.
struct ubus_object radio_object;

TEST(UbusHeader, MacrosFillTheTablesFromCxx)
{
	radio_object.name = "radio";
	radio_object.type = &radio_type;
	radio_object.methods = radio_methods;
	radio_object.n_methods = ARRAY_SIZE(radio_methods);
	EXPECT_EQ(radio_methods[0].n_policy, __SET_MAX);
	EXPECT_EQ(radio_methods[0].policy, set_policy);
	EXPECT_EQ(radio_methods[1].policy, nullptr);
	EXPECT_EQ(radio_methods[1].n_policy, 0);
	EXPECT_EQ(radio_type.n_methods, 2);
	EXPECT_EQ(radio_object.type->methods, radio_methods);
}

TEST(UbusHeader, StatusTexts)
{
	const struct {
		int status;
		const char *text;
	} cases[] = {
		{ UBUS_STATUS_OK, "Success" },
		{ UBUS_STATUS_INVALID_COMMAND, "Invalid command" },
		{ UBUS_STATUS_INVALID_ARGUMENT, "Invalid argument" },
		{ UBUS_STATUS_METHOD_NOT_FOUND, "Method not found" },
		{ UBUS_STATUS_NOT_FOUND, "Not found" },
		{ UBUS_STATUS_NO_DATA, "No response" },
		{ UBUS_STATUS_PERMISSION_DENIED, "Permission denied" },
		{ UBUS_STATUS_TIMEOUT, "Request timed out" },
		{ UBUS_STATUS_NOT_SUPPORTED, "Operation not supported" },
		{ UBUS_STATUS_UNKNOWN_ERROR, "Unknown error" },
		{ UBUS_STATUS_CONNECTION_FAILED, "Connection failed" },
		{ UBUS_STATUS_NO_MEMORY, "Out of memory" },
		{ UBUS_STATUS_PARSE_ERROR, "Parsing message data failed" },
		{ UBUS_STATUS_SYSTEM_ERROR, "System error" },
		{ 14, "Unknown error: 14" },
		{ -1, "Unknown error: -1" },
	};

	for (const auto &c : cases)
		EXPECT_STREQ(ubus_strerror(c.status), c.text) << c.status;
}

TEST(UbusHeader, ConnectFailsWithoutADaemon)
{
	EXPECT_EQ(ubus_connect("/nonexistent/ubus.sock"), nullptr);
	// Longer than a socket address can hold: refused, not truncated to another path.
	EXPECT_EQ(ubus_connect(("/tmp/" + std::string(200, 'x')).c_str()), nullptr);
}

} // namespace
