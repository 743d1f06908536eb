#pragma once
// Assistant turns: the services and the per-window turn guard live in chat_services.h.
#include "chat/services.h"
