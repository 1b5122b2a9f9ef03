// ScheddMasterPort: the port of a parallel step's master task, sent down the
// tree of the step's node daemons (103) once every machine is ready.
// Input:  filled by VxDaemon::tryToSendMasterPort.
// Action: reportFailure rejects the step (counted against its reject limit)
//         for the first failed machine the port did reach; machines it never
//         reached (HIC_NOT_SEND) are passed over.
#pragma once

#include "lib/fwork/HierMasterPort.h"

namespace schedd {

class ScheddMasterPort : public HierMasterPort {
 public:
  ScheddMasterPort() = default;
  ~ScheddMasterPort() override = default;
  static HierMasterPort* allocScheddMasterPort() { return new ScheddMasterPort(); }

  void reportFailure() override;
};

}  // namespace schedd
