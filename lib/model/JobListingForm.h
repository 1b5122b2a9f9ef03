// JobListingForm: the slim form of a jobs answer, which carries of each job
// only what the job query command's listings print (its standard,
// formatted and raw listings, medium or not).
// Input:  a value's specification number.
// Action: carries() answers whether the form routes that value: of a job,
//         its owner's credential, its steps and their variables only the
//         values the listings read; every value of any other object (the
//         machines a step names, say) as in the full form.  A stream set to
//         it (VnStream::wantFields) leaves every other value out.
// Caveat: the form is asked for with QueryParms::QUERY_LISTING; a reader of
//         it takes a value the form leaves out as that value's default, so
//         a value the listings start reading is added here too (the
//         listing reader's test compares the two forms' listings).
#pragma once

#include "lib/model/VN_Specification.h"

namespace joblisting {

inline bool carries(int spec) {
  switch (spec / 1000) {
    case VN_VarJobORIGIN / 1000:
    case VN_VarCredentialORIGIN / 1000:
    case VN_VarStepORIGIN / 1000:
    case VN_VarStepVarsORIGIN / 1000:
      break;
    default:
      return true;  // not a value of a job, its owner, its steps or their variables
  }
  switch (spec) {
    case VN_VarJobId:
    case VN_VarJobScheddHost:
    case VN_VarJobName:
    case VN_VarJobSubmitHost:
    case VN_VarJobSchedulerId:
    case VN_VarJobNumber:
    case VN_VarJobSubmitTime:
    case VN_VarJobApiPort:
    case VN_VarJobType:
    case VN_VarJobCredential:
    case VN_VarJobSteps:
    case VN_VarCredentialUserName:
    case VN_VarCredentialGroupName:
    case VN_VarCredentialUid:
    case VN_VarCredentialGid:
    case VN_VarStepName:
    case VN_VarStepNumber:
    case VN_VarStepState:
    case VN_VarStepFlags:
    case VN_VarStepParallelType:
    case VN_VarStepDispatchTime:
    case VN_VarStepEligibleTime:
    case VN_VarStepStartTime:
    case VN_VarStepCompletionDate:
    case VN_VarStepCompletionCode:
    case VN_VarStepDispatchCount:
    case VN_VarStepPreemptable:
    case VN_VarStepFanout:
    case VN_VarStepCheckpointing:
    case VN_VarStepPreemptingStepId:
    case VN_VarStepMachineStatuses:
    case VN_VarStepVars:
    case VN_VarStepVarsCheckpoint:
    case VN_VarStepVarsFlags:
    case VN_VarStepVarsStartDate:
    case VN_VarStepVarsJobClass:
    case VN_VarStepVarsAccount:
    case VN_VarStepVarsGroup:
    case VN_VarStepVarsClusterOption:
      return true;
    default:
      return false;
  }
}

}  // namespace joblisting
