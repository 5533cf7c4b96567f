-- Register, fiscal and e-mail settings of the demo companies (no secrets: certificates and passwords are set
-- by their owners) and the print settings of the first group.
UPDATE public.empresa
   SET insc_estadual = '110042490114', insc_munic = '4578123', ender = 'Avenida Paulista', numero = 1578,
       bairro = 'Bela Vista', cep = '01310200', codmuncp = 3550308, iduf = 35, tel = '1133224455',
       email = 'contato@vexademo.com.br', site = 'www.vexademo.com.br', data_abertura = DATE '2015-03-02',
       contador_nome = 'Contabil Paulista Ltda', contador_crc = 'SP-123456/O-7', contador_fone = '1132114400',
       contador_email = 'fiscal@contabilpaulista.com.br', email_smtp = 'smtp.vexademo.com.br',
       email_smtpport = '587', email_smtpuser = 'nfe@vexademo.com.br', email_smtpssl = TRUE,
       serie = 1, nfe_serie = 1, idcsc = '000001', chavepix = 'financeiro@vexademo.com.br'
 WHERE cod = 1;

UPDATE public.empresa
   SET insc_estadual = '244158630117', ender = 'Rua Barão de Jaguara', numero = 1102, bairro = 'Centro',
       cep = '13015002', codmuncp = 3509502, iduf = 35, tel = '1932314455', email = 'campinas@vexademo.com.br',
       data_abertura = DATE '2019-08-12', email_smtp = 'smtp.vexademo.com.br', email_smtpport = '587',
       email_smtpuser = 'nfe.filial@vexademo.com.br', email_smtpssl = TRUE, serie = 2, nfe_serie = 2,
       idcsc = '000001'
 WHERE cod = 2;

UPDATE public.empresa
   SET insc_estadual = '9087654321', insc_munic = '0012345', ender = 'Rua XV de Novembro', numero = 700,
       bairro = 'Centro', cep = '80020310', codmuncp = 4106902, iduf = 41, tel = '4130224466',
       email = 'contato@outrogrupo.com.br', data_abertura = DATE '2012-11-05', regime = 3, serie = 1,
       nfe_serie = 1
 WHERE cod = 3;

INSERT INTO public.cfg_impressora (idemp, cab1, cab2, rodape, auto_cupom, imp_cupom, imp_danfe)
VALUES (1, 'VEXA DEMO MATRIZ', 'Av. Paulista, 1578 - São Paulo/SP', 'Obrigado pela preferência!', TRUE,
        'Caixa 01 - Térmica', 'Escritório - Laser'),
       (2, 'VEXA DEMO FILIAL', 'R. Barão de Jaguara, 1102 - Campinas/SP', 'Volte sempre!', TRUE,
        'Caixa 01 - Térmica', '')
ON CONFLICT (idemp) DO NOTHING;
