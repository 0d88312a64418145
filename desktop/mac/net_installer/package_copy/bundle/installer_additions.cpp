// Bundle queries.
