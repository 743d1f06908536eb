// Arms of the error-reporting commands.
#include "ipc/commands.h"
#include "maintenance/reporting.h"

namespace ipc {

// Each arm resolves the Reporting state before it touches an argument, so a failed state lookup is
// returned ahead of a bad argument.
void register_reporting_arms(Arms &arms) {
    arms.add("reporting_status", [](Call &call) -> Result<Json> {
        auto &reporting = *LX_TRY(call.state<reporting::Reporting>("reporting"));
        return reporting::to_json(LX_TRY(reporting::reporting_status(reporting)));
    });
    arms.add("set_reporting_enabled", [](Call &call) -> Result<Json> {
        auto &reporting = *LX_TRY(call.state<reporting::Reporting>("reporting"));
        auto enabled = LX_TRY(call.args().get<bool>("enabled"));
        return reporting::to_json(LX_TRY(reporting::set_reporting_enabled(call.app(), reporting, enabled)));
    });
    arms.add("report_frontend_error", [](Call &call) -> Result<Json> {
        auto &reporting = *LX_TRY(call.state<reporting::Reporting>("reporting"));
        // The event stays raw JSON here; its shape is not checked before report_frontend_error
        // receives it.
        auto event = LX_TRY(call.args().get<Json>("event"));
        LX_TRY_VOID(reporting::report_frontend_error(reporting, event));
        // Success carries no value, so the page gets null; a failed report has already returned
        // above.
        return Json(nullptr);
    });
}

} // namespace ipc
