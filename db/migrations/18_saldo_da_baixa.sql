-- A settlement closes a title's balance, which may have been partly paid before; its undo reopens the title with
-- that balance, not with its face value. Every road that settles a title (an UPDATE to status F) keeps the balance
-- it closed here, so the undo needs nothing from the road.
ALTER TABLE financeiro.tb001 ADD COLUMN IF NOT EXISTS vlrsld_baixa NUMERIC(15,2);

CREATE OR REPLACE FUNCTION financeiro.tb001_saldo_da_baixa() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.status = 'F' AND OLD.status IN ('A', 'P', 'I') THEN
        NEW.vlrsld_baixa := OLD.vlrsld;
    END IF;
    RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS tb001_saldo_da_baixa ON financeiro.tb001;
CREATE TRIGGER tb001_saldo_da_baixa BEFORE UPDATE OF status ON financeiro.tb001
    FOR EACH ROW EXECUTE FUNCTION financeiro.tb001_saldo_da_baixa();
