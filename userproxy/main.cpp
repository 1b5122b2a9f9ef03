// vnuserproxy: acts as a job's owner for the job-queue daemon.
#include "userproxy/VnUserProxy.h"

int main(int argc, char** argv) {
  static VnUserProxy proxy;
  return proxy.run(argc, argv);
}
