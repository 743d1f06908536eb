// The exact-once proofs of proposed edits on adversarial text: a `before` of n/2 "a"s and a "b"
// in n "a"s and a "b", where a naive substring search goes quadratic.
#include <benchmark/benchmark.h>

#include "chat/answer.h"
#include "chat/context.h"
#include "chat/messages.h"

namespace {

void chat_edit_proofs(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    chat::Source source{"a.html", std::string(n, 'a') + "b"};
    const std::string before = std::string(n / 2, 'a') + "b";
    chat_context::AssistantContext context;
    for (auto _ : state) {
        support::Json answer = {
            {"message", "m"},
            {"edits", support::Json::array({{{"path", "a.html"}, {"before", before}, {"after", "c"}}})}};
        auto result = chat::finish_edits(answer, &source, context);
        benchmark::DoNotOptimize(result);
        if (!result)
            state.SkipWithError(result.error().c_str());
    }
}
BENCHMARK(chat_edit_proofs)->Arg(60000)->Arg(120000)->Arg(240000)->Unit(benchmark::kMicrosecond);

} // namespace
