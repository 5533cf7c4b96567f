-- The dates a posting function writes are those the server's readers accept: years 0001 to 9999 (PostgreSQL also
-- keeps years before Christ and far beyond 9999, which no reader, report or peer takes).
CREATE OR REPLACE FUNCTION public.f_data_postavel(p_data DATE)
RETURNS BOOLEAN LANGUAGE sql IMMUTABLE AS $fn$
    SELECT p_data BETWEEN DATE '0001-01-01' AND DATE '9999-12-31'
$fn$;
