// The stub's resource ids and the failure report's English text: the string
// table (exestub.rc) and the tests that check what the report shows take the
// text from here. %1!x! is where the error code goes, in lower-case hex.
#pragma once

#define IDS_UPDATER_TITLE 7330
#define IDS_INSTALL_FAILED 7331
#define IDI_STUB 25491

#define UPDATER_TITLE_TEXT "Pemblo Updater"
#define INSTALL_FAILED_TEXT \
  "The installation can't continue (error code = 0x%1!x!).\n You can go back to the web site and try again."
