// Placeholder: the database reader and writer land here.
