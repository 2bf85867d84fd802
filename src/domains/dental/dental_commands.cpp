/*
 * Binds command names to small handlers that unpack an argument record and pass it to the
 * conditions, perio or images functions, where the rules and transactions live. A handler's
 * parameter types state what it needs: a Connection for plain reads, a Writer where the callee
 * takes the app context and the pool. New record ids are made here and handed down, so the domain
 * functions never choose their own key. Two image commands are coroutines that take the
 * CommandContext themselves, in order to move their work off the command workers.
 */
#include "domains/dental/dental_commands.hpp"

#include "core/ids.hpp"
#include "domains/dental/dental_conditions.hpp"
#include "domains/dental/dental_images.hpp"
#include "domains/dental/perio.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace conditions = db::dental_conditions;
namespace perio = db::perio;
namespace images = db::dental_images;

// The finding's fields sit inside one `input` member instead of beside each other, so the domain's
// own input record is reused and a new field needs no change here.
struct SetConditionArgs {
  conditions::SetDentalConditionInput input;
  KALVORO_ARGS(SetConditionArgs, input)
};
struct PatientArgs {
  std::string patient_id;
  KALVORO_ARGS(PatientArgs, patient_id)
};
// Without a `treatment_item_id` the command removes the finding's link instead of setting one.
struct LinkArgs {
  std::string condition_id;
  std::optional<std::string> treatment_item_id;
  KALVORO_ARGS(LinkArgs, condition_id, treatment_item_id)
};
struct CreateExamArgs {
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::optional<std::string> examiner_staff_id;
  std::optional<std::string> note;
  KALVORO_ARGS(CreateExamArgs, patient_id, appointment_id, examiner_staff_id, note)
};
struct ExamArgs {
  std::string exam_id;
  KALVORO_ARGS(ExamArgs, exam_id)
};
struct SetMeasurementArgs {
  perio::SetPerioMeasurementInput input;
  KALVORO_ARGS(SetMeasurementArgs, input)
};

struct StoreImageArgs {
  images::StoreDentalImageInput input;
  KALVORO_ARGS(StoreImageArgs, input)
};
struct AttachmentArgs {
  std::string attachment_id;
  KALVORO_ARGS(AttachmentArgs, attachment_id)
};

}  // namespace

void register_dental_commands(CommandRegistry& registry) {
  registry.command("set_dental_condition", [](Writer& w, SetConditionArgs a) {
    return conditions::set_dental_condition(w.app(), w.pool, a.input, new_uuid_v4());
  });
  registry.command("get_dental_conditions", [](db::Connection& db, PatientArgs a) {
    return conditions::get_dental_conditions(db, a.patient_id);
  });
  registry.command("delete_dental_condition", [](Writer& w, IdArgs a) {
    return conditions::delete_dental_condition(w.app(), w.pool, a.id);
  });
  registry.command("link_dental_condition_treatment", [](Writer& w, LinkArgs a) {
    return conditions::link_dental_condition_treatment(w.app(), w.pool, a.condition_id, a.treatment_item_id);
  });
  registry.command("get_patients_with_odontograms",
                   [](db::Connection& db) { return conditions::get_patients_with_odontograms(db); });

  registry.command("get_dental_images", [](db::Connection& db, PatientArgs a) {
    return images::get_dental_images(db, a.patient_id);
  });
  // Image bytes (decoding, hashing, storing up to 100 MiB) are handled on the blocking pool, off the
  // command workers.
  registry.command("store_dental_image",
                   [](CommandContext& ctx, StoreImageArgs a) -> boost::asio::awaitable<Result<std::string>> {
                     // A handler that takes the CommandContext fetches its Writer itself, and a
                     // failure here ends the command before any image work is queued.
                     auto w = Inject<Writer>::get(ctx);
                     if (!w) co_return fail(w.error());
                     // Held through a shared pointer so the closure stays copyable without copying
                     // the image, and so its const call operator can still move the input out.
                     // That move empties the input, so the work can run only once.
                     auto input = std::make_shared<images::StoreDentalImageInput>(std::move(a.input));
                     auto work = [w = *w, input]() -> Result<std::string> {
                       return images::store_dental_image(w.app(), w.pool, std::move(*input), new_uuid_v4());
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });
  registry.command("get_dental_image_original",
                   [](CommandContext& ctx,
                      AttachmentArgs a) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
                     auto w = Inject<Writer>::get(ctx);
                     if (!w) co_return fail(w.error());
                     // The closure owns copies of the writer and the id, because it runs on
                     // another thread and must not refer to this coroutine's locals.
                     auto work = [w = *w, id = a.attachment_id] {
                       return images::get_dental_image_original(w.app(), w.pool, id);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });
  registry.command("delete_dental_image", [](Writer& w, IdArgs a) {
    return images::delete_dental_image(w.app(), w.pool, a.id);
  });

  registry.command("create_perio_exam", [](Writer& w, CreateExamArgs a) {
    // The input is filled by position. The last three values are all optional strings, so a
    // swapped pair would still compile; keep the order equal to that of CreatePerioExamInput's
    // members.
    return perio::create_perio_exam(
        w.app(), w.pool, perio::CreatePerioExamInput{a.patient_id, a.appointment_id, a.examiner_staff_id, a.note},
        new_uuid_v4());
  });
  registry.command("get_perio_exams",
                   [](db::Connection& db, PatientArgs a) { return perio::get_perio_exams(db, a.patient_id); });
  registry.command("get_perio_measurements",
                   [](db::Connection& db, ExamArgs a) { return perio::get_perio_measurements(db, a.exam_id); });
  registry.command("set_perio_measurement", [](Writer& w, SetMeasurementArgs a) {
    return perio::set_perio_measurement(w.app(), w.pool, a.input);
  });
  registry.command("delete_perio_exam",
                   [](Writer& w, IdArgs a) { return perio::delete_perio_exam(w.app(), w.pool, a.id); });
}

}  // namespace kalvoro::main
