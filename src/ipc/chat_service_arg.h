#pragma once
// An assistant service as a command's argument: the agent arms and the assistant's arms both take one,
// and a batched build compiles them together, where a second definition would be a redefinition.

#include "chat/services.h"
#include "ipc/args.h"

namespace ipc {

template <> struct Decode<chat::Service> {
    static Result<chat::Service> read(const Json &v) { return chat::Service::from_json(v); }
};

} // namespace ipc
