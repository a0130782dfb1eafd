#pragma once
// Decoding a request message with the schema's rules, and the text of a
// decode failure: the failing field's path, innermost first, then the fault.
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace selvane::rpc::detail {

// Fills `message` from its wire bytes; on failure gives the status text
// ("failed to decode Protobuf message: Msg.field: fault").
std::optional<std::string> decode_message(std::string_view bytes,
                                          google::protobuf::Message& message);

bool is_utf8(std::string_view text);

}  // namespace selvane::rpc::detail
