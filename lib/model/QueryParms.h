// QueryParms: the parameters of a query sent to a daemon (job query,
// workload statistics): the query flags and one name list per selection
// kind.
// Input:  filled by the querying command; decoded by the daemon.
// Action: starts empty (no names, the four bounds -1); routed by
//         specification numbers after the command parameters.
// Caveat: the flags say which lists are meant (QUERY_STEPID: step_list,
//         QUERY_PROCID: proc_list).  QUERY_LISTING asks a jobs query's
//         answer in the slim form of the job listings (JobListingForm.h); a
//         daemon that does not know the flag answers the full form, which
//         the listings read as well.
#pragma once

#include "lib/model/CmdParms.h"

class QueryParms : public CmdParms {
 public:
  enum QueryFlags { QUERY_ALL = 1, QUERY_JOBID = 2, QUERY_STEPID = 4, QUERY_USER = 8, QUERY_GROUP = 16,
                    QUERY_CLASS = 32, QUERY_HOST = 64, QUERY_PROCID = 1024,
                    QUERY_MEDIUM = 262144, QUERY_ENERGY = 1048576, QUERY_ETAGNAME = 2097152,
                    QUERY_LISTING = 8388608 };

  explicit QueryParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~QueryParms() override = default;

  int query_flags = 0;
  Vector<string> user_list{0, 5}, class_list{0, 5}, host_list{0, 5}, group_list{0, 5};
  Vector<string> step_list{0, 5}, job_list{0, 5}, proc_list{0, 5}, reservation_list{0, 5};
  Vector<string> account_list{0, 5}, partition_list{0, 5}, feature_list{0, 5}, cluster_list{0, 5};
  int begin_time = -1, end_time = -1, max_count = -1, detail_level = -1;
  int query_data = 0;
  Vector<int> int_list{0, 5};
  // The energy policy tag names of an energy tag query.
  Vector<string> etag_list{0, 5};

  using Fields = FieldTable<
      Field<VN_VarQueryParmsFlags, &QueryParms::query_flags>,
      Field<VN_VarQueryParmsUsers, &QueryParms::user_list>, Field<VN_VarQueryParmsClasses, &QueryParms::class_list>,
      Field<VN_VarQueryParmsHosts, &QueryParms::host_list>, Field<VN_VarQueryParmsGroups, &QueryParms::group_list>,
      Field<VN_VarQueryParmsSteps, &QueryParms::step_list>, Field<VN_VarQueryParmsJobs, &QueryParms::job_list>,
      Field<VN_VarQueryParmsProcs, &QueryParms::proc_list>,
      Field<VN_VarQueryParmsReservations, &QueryParms::reservation_list>,
      Field<VN_VarQueryParmsAccounts, &QueryParms::account_list>,
      Field<VN_VarQueryParmsPartitions, &QueryParms::partition_list>,
      Field<VN_VarQueryParmsFeatures, &QueryParms::feature_list>,
      Field<VN_VarQueryParmsClusters, &QueryParms::cluster_list>,
      Field<VN_VarQueryParmsBeginTime, &QueryParms::begin_time>,
      Field<VN_VarQueryParmsEndTime, &QueryParms::end_time>,
      Field<VN_VarQueryParmsMaxCount, &QueryParms::max_count>,
      Field<VN_VarQueryParmsDetailLevel, &QueryParms::detail_level>,
      Field<VN_VarQueryParmsData, &QueryParms::query_data>,
      Field<VN_VarQueryParmsIntList, &QueryParms::int_list>,
      Field<VN_VarQueryParmsETags, &QueryParms::etag_list>>;
  VN_ROUTABLE(QueryParms, CmdParms, VN_QueryParmsType)
};
