// The whole run of kha_omni_ctc_transcribe; returns the exit status.
#pragma once

int runner_main(int argc, char **argv);
