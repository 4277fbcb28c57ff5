#pragma once

// The English strings of the stub's string table, as tests expect them.
#define REPORT_TITLE u"Pemblo Updater"
#define REPORT_FORMAT \
  u"The installation can't continue (error code = 0x%1!x!).\n You can go back to the web site and try again."
