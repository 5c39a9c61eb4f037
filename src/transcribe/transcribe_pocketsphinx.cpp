// On-device recognition through PocketSphinx (filled in with the capture work).
