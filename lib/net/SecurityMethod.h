// SecurityMethod: how a connection's peer was authenticated.
#pragma once

enum SecurityMethod { SEC_NOT_SET = 0, SEC_VARN = 1, SEC_DCE = 2, SEC_ZORVEC = 3, SEC_SSL = 4 };
