// State shared between the main routine and the server start-up; not for other modules.
#pragma once

int news_opt_stop(void);                // -stop was given
