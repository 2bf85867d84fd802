#pragma once
// The schema steps, one routine each; the runner's table gives their order and names.
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace kalvoro::db::migrations {

Status step_01(Connection& db);
Status step_02(Connection& db);
Status step_03(Connection& db);
Status step_04(Connection& db);
Status step_05(Connection& db);
Status step_06(Connection& db);
Status step_07(Connection& db);
Status step_08(Connection& db);
Status step_09(Connection& db);
Status step_10(Connection& db);
Status step_11(Connection& db);
Status step_12(Connection& db);
Status step_13(Connection& db);
Status step_14(Connection& db);
Status step_15(Connection& db);
Status step_16(Connection& db);
Status step_17(Connection& db);
Status step_18(Connection& db);
Status step_19(Connection& db);
Status step_20(Connection& db);
Status step_21(Connection& db);
Status step_22(Connection& db);
Status step_23(Connection& db);
Status step_24(Connection& db);
Status step_25(Connection& db);
Status step_26(Connection& db);
Status step_27(Connection& db);
Status step_28(Connection& db);
Status step_29(Connection& db);
Status step_30(Connection& db);
Status step_31(Connection& db);
Status step_32(Connection& db);
Status step_33(Connection& db);
Status step_34(Connection& db);
Status step_35(Connection& db);
Status step_36(Connection& db);
Status step_37(Connection& db);
Status step_38(Connection& db);
Status step_39(Connection& db);
Status step_40(Connection& db);
Status step_41(Connection& db);
Status step_42(Connection& db);
Status step_43(Connection& db);
Status step_44(Connection& db);
Status step_45(Connection& db);
Status step_46(Connection& db);

}  // namespace kalvoro::db::migrations
