// Generated dictionary of the interface translation (I18N_DICT); filled in later.
