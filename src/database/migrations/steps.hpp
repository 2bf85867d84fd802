/*
 * Declares the routines that the runner calls one after another through the StepFn pointers of its
 * table, which is why they share one signature. The runner opens a transaction before each call
 * and commits it after an ok result, so a step works inside a transaction it did not begin. All
 * steps run on the same connection, and each sees what the earlier ones committed. An error ends
 * the run.
 */
#pragma once
// The schema steps, one routine each; the runner's table gives their order and names.
#include "core/result.hpp"
#include "database/migrations/step_context.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::migrations {

// The runner does not resume at the recorded version: a file at any user_version up to 98 starts
// again here. Each step therefore has to cope with finding its own effect already in place.
Status step_01(Connection& db, const StepContext& ctx);
Status step_02(Connection& db, const StepContext& ctx);
Status step_03(Connection& db, const StepContext& ctx);
Status step_04(Connection& db, const StepContext& ctx);
Status step_05(Connection& db, const StepContext& ctx);
Status step_06(Connection& db, const StepContext& ctx);
Status step_07(Connection& db, const StepContext& ctx);
Status step_08(Connection& db, const StepContext& ctx);
Status step_09(Connection& db, const StepContext& ctx);
Status step_10(Connection& db, const StepContext& ctx);
Status step_11(Connection& db, const StepContext& ctx);
Status step_12(Connection& db, const StepContext& ctx);
// A step that wants a part of its work undone separately can use in_transaction, which sets a
// savepoint here because the runner's transaction is already open.
Status step_13(Connection& db, const StepContext& ctx);
Status step_14(Connection& db, const StepContext& ctx);
Status step_15(Connection& db, const StepContext& ctx);
Status step_16(Connection& db, const StepContext& ctx);
Status step_17(Connection& db, const StepContext& ctx);
Status step_18(Connection& db, const StepContext& ctx);
Status step_19(Connection& db, const StepContext& ctx);
Status step_20(Connection& db, const StepContext& ctx);
Status step_21(Connection& db, const StepContext& ctx);
Status step_22(Connection& db, const StepContext& ctx);
Status step_23(Connection& db, const StepContext& ctx);
Status step_24(Connection& db, const StepContext& ctx);
// If step 25 fails, its open transaction is rolled back while steps 1 to 24 stay committed.
// user_version is not touched, so the next run goes through those 24 again.
Status step_25(Connection& db, const StepContext& ctx);
Status step_26(Connection& db, const StepContext& ctx);
Status step_27(Connection& db, const StepContext& ctx);
Status step_28(Connection& db, const StepContext& ctx);
Status step_29(Connection& db, const StepContext& ctx);
Status step_30(Connection& db, const StepContext& ctx);
Status step_31(Connection& db, const StepContext& ctx);
Status step_32(Connection& db, const StepContext& ctx);
Status step_33(Connection& db, const StepContext& ctx);
Status step_34(Connection& db, const StepContext& ctx);
Status step_35(Connection& db, const StepContext& ctx);
Status step_36(Connection& db, const StepContext& ctx);
Status step_37(Connection& db, const StepContext& ctx);
Status step_38(Connection& db, const StepContext& ctx);
Status step_39(Connection& db, const StepContext& ctx);
// If the table held a null routine for step 40, the run would end before it and record 39, leaving
// the later steps for another program.
Status step_40(Connection& db, const StepContext& ctx);
Status step_41(Connection& db, const StepContext& ctx);
Status step_42(Connection& db, const StepContext& ctx);
Status step_43(Connection& db, const StepContext& ctx);
Status step_44(Connection& db, const StepContext& ctx);
Status step_45(Connection& db, const StepContext& ctx);
Status step_46(Connection& db, const StepContext& ctx);
Status step_47(Connection& db, const StepContext& ctx);
Status step_48(Connection& db, const StepContext& ctx);
Status step_49(Connection& db, const StepContext& ctx);
// `write_sync_change` in the context is filled whichever way the runner is called: the hook's
// writer first, then one using the application's clock and device id, and last insert_sync_change.
Status step_50(Connection& db, const StepContext& ctx);
Status step_51(Connection& db, const StepContext& ctx);
Status step_52(Connection& db, const StepContext& ctx);
Status step_53(Connection& db, const StepContext& ctx);
Status step_54(Connection& db, const StepContext& ctx);
Status step_55(Connection& db, const StepContext& ctx);
Status step_56(Connection& db, const StepContext& ctx);
Status step_57(Connection& db, const StepContext& ctx);
Status step_58(Connection& db, const StepContext& ctx);
Status step_59(Connection& db, const StepContext& ctx);
Status step_60(Connection& db, const StepContext& ctx);
Status step_61(Connection& db, const StepContext& ctx);
Status step_62(Connection& db, const StepContext& ctx);
Status step_63(Connection& db, const StepContext& ctx);
Status step_64(Connection& db, const StepContext& ctx);
// Long statements can be interrupted when a stop is requested. The step should hand that error
// back, and the runner replaces it with its own stop message.
Status step_65(Connection& db, const StepContext& ctx);
Status step_66(Connection& db, const StepContext& ctx);
Status step_67(Connection& db, const StepContext& ctx);
Status step_68(Connection& db, const StepContext& ctx);
Status step_69(Connection& db, const StepContext& ctx);
Status step_70(Connection& db, const StepContext& ctx);
Status step_71(Connection& db, const StepContext& ctx);
Status step_72(Connection& db, const StepContext& ctx);
Status step_73(Connection& db, const StepContext& ctx);
Status step_74(Connection& db, const StepContext& ctx);
Status step_75(Connection& db, const StepContext& ctx);
Status step_76(Connection& db, const StepContext& ctx);
Status step_77(Connection& db, const StepContext& ctx);
Status step_78(Connection& db, const StepContext& ctx);
Status step_79(Connection& db, const StepContext& ctx);
Status step_80(Connection& db, const StepContext& ctx);
// An ok result does not suffice if the connection was closed on the way: the runner then reports a
// failure with the step's number.
Status step_81(Connection& db, const StepContext& ctx);
Status step_82(Connection& db, const StepContext& ctx);
Status step_83(Connection& db, const StepContext& ctx);
Status step_84(Connection& db, const StepContext& ctx);
Status step_85(Connection& db, const StepContext& ctx);
Status step_86(Connection& db, const StepContext& ctx);
Status step_87(Connection& db, const StepContext& ctx);
Status step_88(Connection& db, const StepContext& ctx);
Status step_89(Connection& db, const StepContext& ctx);
Status step_90(Connection& db, const StepContext& ctx);
Status step_91(Connection& db, const StepContext& ctx);
Status step_92(Connection& db, const StepContext& ctx);
Status step_93(Connection& db, const StepContext& ctx);
Status step_94(Connection& db, const StepContext& ctx);
Status step_95(Connection& db, const StepContext& ctx);
Status step_96(Connection& db, const StepContext& ctx);
Status step_97(Connection& db, const StepContext& ctx);
// Its number equals kLastStep, which also sizes the table and is the total in progress reports.
// After it commits, the triggers are installed and user_version becomes 99, not 98; a file left at
// 98 would run every step again.
Status step_98(Connection& db, const StepContext& ctx);

}  // namespace kalvoro::db::migrations
