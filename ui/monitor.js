// System monitor page (pageMonitor); filled in with the monitor.
